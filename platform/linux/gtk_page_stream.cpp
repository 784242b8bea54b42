// The app scheme's page files as a GInputStream subclass over OpenFile.
#include "gtk_page_stream.hpp"

#include <exception>
#include <utility>

namespace tivax::platform {
namespace {

struct PageFileStream {
    GInputStream parent;
    OpenFile* file;
};
struct PageFileStreamClass {
    GInputStreamClass parent_class;
};
G_DEFINE_TYPE(PageFileStream, page_file_stream, G_TYPE_INPUT_STREAM)

gssize page_file_stream_read(GInputStream* stream, void* into, gsize most, GCancellable*, GError** error) {
    try {
        return static_cast<gssize>(reinterpret_cast<PageFileStream*>(stream)->file->read(static_cast<char*>(into), most));
    } catch (const std::exception& failure) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure.what());
        return -1;
    }
}

gboolean page_file_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<PageFileStream*>(stream);
    delete std::exchange(self->file, nullptr);
    return TRUE;
}

void page_file_stream_finalize(GObject* object) {
    delete std::exchange(reinterpret_cast<PageFileStream*>(object)->file, nullptr);
    G_OBJECT_CLASS(page_file_stream_parent_class)->finalize(object);
}

void page_file_stream_class_init(PageFileStreamClass* type) {
    G_INPUT_STREAM_CLASS(type)->read_fn = page_file_stream_read;
    G_INPUT_STREAM_CLASS(type)->close_fn = page_file_stream_close;
    G_OBJECT_CLASS(type)->finalize = page_file_stream_finalize;
}

void page_file_stream_init(PageFileStream* stream) { stream->file = nullptr; }

}  // namespace

GInputStream* page_file_stream_new(std::unique_ptr<OpenFile> file) {
    auto* stream = static_cast<PageFileStream*>(g_object_new(page_file_stream_get_type(), nullptr));
    stream->file = file.release();
    return G_INPUT_STREAM(stream);
}

}  // namespace tivax::platform
