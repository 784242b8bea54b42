// The native services that the Tivax shell gives its page, as `window.tivax`.
// Every call returns a Promise that rejects with an Error carrying the
// shell's message when the operation fails; a value JSON cannot carry
// (undefined, a function, NaN, a lone surrogate) rejects with a TypeError.
// Outside the shell (a plain browser during development) `window.tivax` is
// missing: test `window.tivax` before calling.

/** Any value that survives JSON.stringify and JSON.parse. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface RestoreDestination {
  /** The chosen folder, or null when the user cancelled. */
  pathdestination: string | null;
}

export interface TivaxBridge {
  /** The user's home folder, read at each call. */
  get_user_folder(): Promise<string>;
  /** A folder to back up; null when cancelled. */
  choose_folder(): Promise<string | null>;
  /** A file to leave out of backups; null when cancelled. */
  choose_file_to_exclude(): Promise<string | null>;
  /** A folder to leave out of backups; null when cancelled. */
  choose_folder_to_exclude(): Promise<string | null>;
  /** The destination folder of a restore. */
  py_dorestorebtn(): Promise<RestoreDestination>;
  /** The destination folder of the Dropbox restore. */
  py_dorestoredropboxbtn(): Promise<RestoreDestination>;
  /** The home folder as it was when the shell started. */
  py_getdefaultdir(): Promise<string>;
  /** The user's login name, or null when the system does not say. */
  py_get_username(): Promise<string | null>;
  /** Stores one value in the encrypted settings file, replacing any earlier one. */
  py_set_token(tokenparam: JsonValue): Promise<null>;
  /** The stored value, or null when nothing is stored. */
  py_get_token(): Promise<JsonValue>;
  /** Removes the stored value; quiet when nothing is stored. */
  py_delete_token(): Promise<null>;
  /** Opens the macOS Full Disk Access settings; rejects at once on every other system. */
  py_open_fullDiskAccess(): Promise<null>;
}

declare global {
  interface Window {
    /** Present inside the Tivax window only. */
    readonly tivax?: TivaxBridge;
  }
}

