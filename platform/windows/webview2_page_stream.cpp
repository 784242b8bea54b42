// A page file as an agile IStream: WebView2 reads an agile response stream on
// a thread of its own, so a large file never holds up the window.
#include "webview2_page_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace tivax::platform::webview2 {
namespace {

class PageFileStream final : public ComObject<IStream, IAgileObject> {
public:
    explicit PageFileStream(std::unique_ptr<OpenFile> file) : file_(std::move(file)) {
        // Aggregated: the marshaler hands out this very object, not a proxy
        // back to the apartment that made it.
        check(CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), &marshaler_),
              "Cannot make a page stream free-threaded");
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IMarshal)) return marshaler_->QueryInterface(iid, object);
        if (IsEqualIID(iid, IID_ISequentialStream)) {
            *object = static_cast<ISequentialStream*>(static_cast<IStream*>(this));
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(iid, object);
    }

    // IStream's rule: S_OK when every byte asked for came, S_FALSE at the end.
    HRESULT STDMETHODCALLTYPE Read(void* into, ULONG most, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (into == nullptr && most > 0) return STG_E_INVALIDPOINTER;
        const std::lock_guard lock(mutex_);
        ULONG done = 0;
        HRESULT result = S_OK;
        try {
            while (done < most) {
                const auto got = file_->read(static_cast<char*>(into) + done, most - done);
                if (got == 0) break;
                done += static_cast<ULONG>(got);
            }
        } catch (...) {
            result = STG_E_READFAULT;
        }
        position_ += done;
        if (read != nullptr) *read = done;
        if (FAILED(result)) return result;
        return done == most ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
        if (written != nullptr) *written = 0;
        return STG_E_ACCESSDENIED;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        const std::lock_guard lock(mutex_);
        std::int64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position_); break;
            case STREAM_SEEK_END: base = static_cast<std::int64_t>(file_->size()); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        const std::int64_t by = move.QuadPart;
        if (by < 0 ? base < -by : base > std::numeric_limits<std::int64_t>::max() - by) return STG_E_INVALIDFUNCTION;
        const auto target = static_cast<std::uint64_t>(base + by);
        if (target != position_) {
            try {
                file_->seek(target);
            } catch (...) {
                return STG_E_SEEKERROR;
            }
            position_ = target;
        }
        if (position != nullptr) position->QuadPart = position_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER most, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        std::uint64_t total_read = 0;
        std::uint64_t total_written = 0;
        HRESULT result = S_OK;
        char chunk[64 * 1024];
        while (total_read < most.QuadPart) {
            ULONG got = 0;
            const auto wanted = static_cast<ULONG>(std::min<std::uint64_t>(sizeof chunk, most.QuadPart - total_read));
            result = Read(chunk, wanted, &got);
            total_read += got;
            if (got > 0) {
                ULONG put = 0;
                const HRESULT wrote = target->Write(chunk, got, &put);
                total_written += put;
                if (FAILED(wrote)) {
                    result = wrote;
                    break;
                }
            }
            if (result != S_OK) break;
        }
        if (read != nullptr) read->QuadPart = total_read;
        if (written != nullptr) written->QuadPart = total_written;
        return FAILED(result) ? result : S_OK;
    }

    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }  // nothing is ever written
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};  // no name, whatever the flag asks
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = file_->size();
        stat->grfMode = STGM_READ | STGM_SHARE_DENY_NONE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IStream** clone) override {
        if (clone != nullptr) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    std::unique_ptr<OpenFile> file_;
    ComPtr<IUnknown> marshaler_;
    std::mutex mutex_;
    std::uint64_t position_ = 0;
};

}  // namespace

ComPtr<IStream> page_file_stream(std::unique_ptr<OpenFile> file) {
    ComPtr<IStream> stream;
    stream.Attach(new PageFileStream(std::move(file)));
    return stream;
}

}  // namespace tivax::platform::webview2
