// Generated from the archive engine's table of formats (src/archive/formats.cpp) by the test
// ArchiveFormats.TheFrontEndReadsTheFormatTable; ZOVA_WRITE_GENERATED=1 rewrites it. Do not edit.

/** The lower-case name endings of the game archives the native side extracts. */
export const archiveEndings: readonly string[] = [".rar", ".zip", ".7z", ".tar", ".tar.gz", ".tgz"];

/** The formats' names for a sentence. */
export const archiveFormatNames = "RAR, ZIP, 7z, TAR, or TAR.GZ";
