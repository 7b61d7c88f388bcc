// model-fixture.cpp: link support for the in-memory test model.
#include "model-fixture.h"

// The loader defines how a context releases its weight buffers; this weak stand-in lets the test
// contexts be destroyed when the library is built without it, and yields to it otherwise.
__attribute__((weak)) void tarn_buffer_deleter::operator()(tarn_backend_buffer *buf) const {
    tarn_backend_buffer_free(buf);
}
