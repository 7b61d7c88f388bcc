// sorvan-file-loader.cpp: model loaders over open files.
#include "sorvan-file-loader.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

// Reads n one-byte items, so the result is the byte count; it falls short of n at the end of the
// file or on a read error.
size_t file_read(void *source, void *dst, size_t n) {
    return fread(dst, 1, n, (FILE *)source);
}
bool file_at_end(void *source) {
    return feof((FILE *)source) != 0;
}
void file_release(void *source) {
    fclose((FILE *)source);
}

} // namespace

bool sorvan_file_loader_open(const char *path, sorvan_model_loader &loader, int64_t &size) {
    // A null path fails like a file that cannot be opened.
    FILE *file = path ? fopen(path, "rb") : nullptr;
    if (file == nullptr) return false;
    struct stat st;
    // A failed fstat also gives -1, so callers never trust a size they could not check.
    size   = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
    // The loader now owns the file, and only file_release closes it.
    loader = {file, file_read, file_at_end, file_release};
    return true;
}
