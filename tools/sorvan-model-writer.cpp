// sorvan-model-writer: writes a valid speech model file with random weights, for tests and experiments.
#include "model-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The defaults in parentheses repeat the model_writer_params defaults, and f16 is code 1. Both
// places need changing together.
static void usage(FILE *out) {
    fprintf(out,
            "usage: sorvan-model-writer -o FILE [options]\n"
            "  -o, --output FILE     model file to write\n"
            "  --type NAME           weight type: f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0, q2_k ... q6_k (f16)\n"
            "  --vocab N             size of the token id space (51865)\n"
            "  --words FILE          vocabulary text file, one token per line (escapes \\n \\r \\t \\\\ \\xHH)\n"
            "  --n-words N           words of a generated vocabulary (50257)\n"
            "  --audio-ctx N         encoder positions (1500)\n"
            "  --audio-state N       encoder width (64)\n"
            "  --audio-head N        encoder heads (2)\n"
            "  --audio-layer N       encoder layers (1)\n"
            "  --text-ctx N          decoder positions (448)\n"
            "  --text-state N        decoder width (64)\n"
            "  --text-head N         decoder heads (2)\n"
            "  --text-layer N        decoder layers (1)\n"
            "  --mels N              mel bands (80)\n"
            "  --seed N              random seed (1)\n"
            "  --shuffle             write the tensor records in a random order\n"
            "  --no-tensors          end the file after the vocabulary (a model without weights)\n");
}

// Weight type code of a type name, or -1.
static int ftype_of(const std::string &name) {
    // Maps names to the codes model_file_weight_type accepts; codes 4 to 6 have no name.
    static const struct {
        const char *name;
        int ftype;
    } types[] = {{"f32", 0},  {"f16", 1},   {"q4_0", 2},  {"q4_1", 3},  {"q8_0", 7},  {"q5_0", 8},
                 {"q5_1", 9}, {"q2_k", 10}, {"q3_k", 11}, {"q4_k", 12}, {"q5_k", 13}, {"q6_k", 14}};
    for (const auto &t : types) {
        if (name == t.name) return t.ftype;
    }
    return -1;
}

// Accepts only a whole base-10 number. end == text rejects empty or non-numeric text, *end != '\0'
// rejects trailing characters such as "12x", and the range check rejects values a long holds but
// an int32_t does not. On failure value is left unchanged.
static bool parse_int(const char *text, int32_t &value) {
    char *end    = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    value = (int32_t)v;
    return true;
}

// Exit code 2 means a usage error, and 1 means a failure reading the words, building the model or
// writing the file.
int main(int argc, char **argv) {
    model_writer_params p;
    std::string output, words_path;
    bool no_tensors = false;

    // Numeric options write straight into p through these pointers, so a new numeric option needs
    // only a new row here.
    const struct {
        const char *flag;
        int32_t *field;
    } ints[] = {{"--vocab", &p.n_vocab},
                {"--n-words", &p.n_words},
                {"--audio-ctx", &p.n_audio_ctx},
                {"--audio-state", &p.n_audio_state},
                {"--audio-head", &p.n_audio_head},
                {"--audio-layer", &p.n_audio_layer},
                {"--text-ctx", &p.n_text_ctx},
                {"--text-state", &p.n_text_state},
                {"--text-head", &p.n_text_head},
                {"--text-layer", &p.n_text_layer},
                {"--mels", &p.n_mels}};

    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // The next argument is taken as this option's value even if it starts with a dash. For
        // example, "-o --shuffle" writes to a file named --shuffle.
        const char *value     = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known            = false;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        // These two flags take no value, so they are handled before the value check and still work
        // as the last argument.
        if (arg == "--shuffle" || arg == "--no-tensors") {
            (arg == "--shuffle" ? p.shuffle : no_tensors) = true;
            continue;
        }
        if (value == nullptr) {
            fprintf(stderr, "sorvan-model-writer: option '%s' needs a value\n", arg.c_str());
            return 2;
        }
        // Skips the value so the loop resumes at the next option.
        i++;
        if (arg == "-o" || arg == "--output") {
            output = value;
            known  = true;
        } else if (arg == "--words") {
            words_path = value;
            known      = true;
        } else if (arg == "--type") {
            p.ftype = ftype_of(value);
            if (p.ftype < 0) {
                fprintf(stderr, "sorvan-model-writer: unknown weight type '%s'\n", value);
                return 2;
            }
            known = true;
        } else if (arg == "--seed") {
            int32_t seed = 0;
            known        = parse_int(value, seed);
            // Parsed as a signed 32-bit number and cast, so -1 becomes 4294967295, and values
            // above INT32_MAX are rejected.
            p.seed       = (uint32_t)seed;
        }
        // Runs for every option after the chain above. A numeric flag takes known from parse_int,
        // so "--mels x" falls to the bad-option error.
        for (const auto &opt : ints) {
            if (arg == opt.flag) known = parse_int(value, *opt.field);
        }
        if (!known) {
            fprintf(stderr, "sorvan-model-writer: bad option '%s %s'\n", arg.c_str(), value);
            usage(stderr);
            return 2;
        }
    }
    // The output path is the only required option.
    if (output.empty()) {
        usage(stderr);
        return 2;
    }

    std::string error;
    // The words file is read before the model is built. p.words then replaces the generated
    // vocabulary, and --n-words is ignored.
    if (!words_path.empty() && !model_file_read_words(words_path, p.words, error)) {
        fprintf(stderr, "sorvan-model-writer: %s\n", error.c_str());
        return 1;
    }
    model_file model;
    if (!model_file_make(p, model, error)) {
        fprintf(stderr, "sorvan-model-writer: %s\n", error.c_str());
        return 1;
    }
    // The model is built in full and only its records are dropped, so type and width errors are
    // still reported. The file ends after the vocabulary.
    if (no_tensors) model.tensors.clear();
    if (!model_file_save(model.serialize(), output, error)) {
        fprintf(stderr, "sorvan-model-writer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
