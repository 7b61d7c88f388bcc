// sorvan-quantize: converts an F32 or F16 speech model file to a quantized weight type.
//
// The conversion itself is model_file_quantize.
#include "model-writer.h"

#include <cstdio>
#include <string>

// Only quantized targets are listed; f32 and f16 are absent.
static const struct {
    const char *name;
    int32_t ftype;
} g_types[] = {{"q4_0", 2},  {"q4_1", 3},  {"q5_0", 8},  {"q5_1", 9},  {"q8_0", 7},
               {"q2_k", 10}, {"q3_k", 11}, {"q4_k", 12}, {"q5_k", 13}, {"q6_k", 14}};

static void usage(FILE *out) {
    fprintf(out,
            "usage: sorvan-quantize INPUT OUTPUT TYPE\n  TYPE: q4_0 q4_1 q5_0 q5_1 q8_0 q2_k q3_k q4_k q5_k q6_k\n");
}

int main(int argc, char **argv) {
    if (argc != 4) {
        usage(stderr);
        return 2;
    }
    int32_t ftype = -1;
    // An unknown name leaves ftype at -1.
    for (const auto &t : g_types) {
        if (std::string(argv[3]) == t.name) ftype = t.ftype;
    }
    if (ftype < 0) {
        fprintf(stderr, "sorvan-quantize: unknown type '%s'\n", argv[3]);
        usage(stderr);
        return 2;
    }

    std::vector<uint8_t> bytes;
    model_file model;
    std::string error;
    // The parsed header, filters and words pass through unchanged; only the tensors are rewritten.
    if (!model_file_load(argv[1], bytes, error) || !model_file_parse(bytes.data(), bytes.size(), model, error)) {
        fprintf(stderr, "sorvan-quantize: failed to read model '%s': %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!model_file_quantize(model, ftype, error)) {
        fprintf(stderr, "sorvan-quantize: failed to quantize '%s': %s\n", argv[1], error.c_str());
        return 1;
    }
    // The output is written only after every tensor has converted, so a failed conversion creates
    // no file.
    if (!model_file_save(model.serialize(), argv[2], error)) {
        fprintf(stderr, "sorvan-quantize: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
