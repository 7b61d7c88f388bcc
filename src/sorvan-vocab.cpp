// Vocabulary queries: special tokens, token texts, the language table and the tokenizer.
//
// Divisions: language table, vocabulary helpers, special tokens and texts, tokenizer.
#include "sorvan-impl.h"

#include <cstring>
#include <utility>

// ---- language table ----

// code -> (language id, full name). Language id i has the token token_sot + 1 + i.
static const std::map<std::string, std::pair<int, std::string>> g_lang = {
    {"en", {0, "english"}},      {"zh", {1, "chinese"}},     {"de", {2, "german"}},
    {"es", {3, "spanish"}},      {"ru", {4, "russian"}},     {"ko", {5, "korean"}},
    {"fr", {6, "french"}},       {"ja", {7, "japanese"}},    {"pt", {8, "portuguese"}},
    {"tr", {9, "turkish"}},      {"pl", {10, "polish"}},     {"ca", {11, "catalan"}},
    {"nl", {12, "dutch"}},       {"ar", {13, "arabic"}},     {"sv", {14, "swedish"}},
    {"it", {15, "italian"}},     {"id", {16, "indonesian"}}, {"hi", {17, "hindi"}},
    {"fi", {18, "finnish"}},     {"vi", {19, "vietnamese"}}, {"he", {20, "hebrew"}},
    {"uk", {21, "ukrainian"}},   {"el", {22, "greek"}},      {"ms", {23, "malay"}},
    {"cs", {24, "czech"}},       {"ro", {25, "romanian"}},   {"da", {26, "danish"}},
    {"hu", {27, "hungarian"}},   {"ta", {28, "tamil"}},      {"no", {29, "norwegian"}},
    {"th", {30, "thai"}},        {"ur", {31, "urdu"}},       {"hr", {32, "croatian"}},
    {"bg", {33, "bulgarian"}},   {"lt", {34, "lithuanian"}}, {"la", {35, "latin"}},
    {"mi", {36, "maori"}},       {"ml", {37, "malayalam"}},  {"cy", {38, "welsh"}},
    {"sk", {39, "slovak"}},      {"te", {40, "telugu"}},     {"fa", {41, "persian"}},
    {"lv", {42, "latvian"}},     {"bn", {43, "bengali"}},    {"sr", {44, "serbian"}},
    {"az", {45, "azerbaijani"}}, {"sl", {46, "slovenian"}},  {"kn", {47, "kannada"}},
    {"et", {48, "estonian"}},    {"mk", {49, "macedonian"}}, {"br", {50, "breton"}},
    {"eu", {51, "basque"}},      {"is", {52, "icelandic"}},  {"hy", {53, "armenian"}},
    {"ne", {54, "nepali"}},      {"mn", {55, "mongolian"}},  {"bs", {56, "bosnian"}},
    {"kk", {57, "kazakh"}},      {"sq", {58, "albanian"}},   {"sw", {59, "swahili"}},
    {"gl", {60, "galician"}},    {"mr", {61, "marathi"}},    {"pa", {62, "punjabi"}},
    {"si", {63, "sinhala"}},     {"km", {64, "khmer"}},      {"sn", {65, "shona"}},
    {"yo", {66, "yoruba"}},      {"so", {67, "somali"}},     {"af", {68, "afrikaans"}},
    {"oc", {69, "occitan"}},     {"ka", {70, "georgian"}},   {"be", {71, "belarusian"}},
    {"tg", {72, "tajik"}},       {"sd", {73, "sindhi"}},     {"gu", {74, "gujarati"}},
    {"am", {75, "amharic"}},     {"yi", {76, "yiddish"}},    {"lo", {77, "lao"}},
    {"uz", {78, "uzbek"}},       {"fo", {79, "faroese"}},    {"ht", {80, "haitian creole"}},
    {"ps", {81, "pashto"}},      {"tk", {82, "turkmen"}},    {"nn", {83, "nynorsk"}},
    {"mt", {84, "maltese"}},     {"sa", {85, "sanskrit"}},   {"lb", {86, "luxembourgish"}},
    {"my", {87, "myanmar"}},     {"bo", {88, "tibetan"}},    {"tl", {89, "tagalog"}},
    {"mg", {90, "malagasy"}},    {"as", {91, "assamese"}},   {"tt", {92, "tatar"}},
    {"haw", {93, "hawaiian"}},   {"ln", {94, "lingala"}},    {"ha", {95, "hausa"}},
    {"ba", {96, "bashkir"}},     {"jw", {97, "javanese"}},   {"su", {98, "sundanese"}},
    {"yue", {99, "cantonese"}},
};

// The code or full name of a language id, or null (without logging).
static const char *lang_entry(int id, bool full) {
    for (const auto &kv : g_lang) {
        if (kv.second.first == id) return full ? kv.second.second.c_str() : kv.first.c_str();
    }
    return nullptr;
}

std::vector<int> sorvan_lang_ids_by_code() {
    std::vector<int> ids;
    ids.reserve(g_lang.size());
    for (const auto &kv : g_lang) ids.push_back(kv.second.first);
    return ids;
}

int sorvan_lang_max_id(void) {
    int max_id = 0;
    for (const auto &kv : g_lang) max_id = std::max(max_id, kv.second.first);
    return max_id;
}

int sorvan_lang_id(const char *lang) {
    if (lang == nullptr) {
        SORVAN_LOG_ERROR("%s: unknown language '%s'\n", __func__, "(null)");
        return -1;
    }
    auto it = g_lang.find(lang);
    if (it != g_lang.end()) return it->second.first;
    for (const auto &kv : g_lang) {
        if (kv.second.second == lang) return kv.second.first;
    }
    SORVAN_LOG_ERROR("%s: unknown language '%s'\n", __func__, lang);
    return -1;
}

const char *sorvan_lang_str(int id) {
    const char *code = lang_entry(id, false);
    if (code == nullptr) SORVAN_LOG_ERROR("%s: unknown language id %d\n", __func__, id);
    return code;
}

const char *sorvan_lang_str_full(int id) {
    const char *name = lang_entry(id, true);
    if (name == nullptr) SORVAN_LOG_ERROR("%s: unknown language id %d\n", __func__, id);
    return name;
}

// ---- vocabulary helpers ----

void sorvan_vocab_add_token(sorvan_vocabulary &vocab, sorvan_vocabulary::id id, const std::string &text) {
    vocab.token_ids[text] = id;
    // Ids arrive in increasing order while a vocabulary loads: appending at the end with a hint
    // takes constant time.
    if (vocab.token_texts.empty() || vocab.token_texts.rbegin()->first < id) {
        vocab.token_texts.emplace_hint(vocab.token_texts.end(), id, text);
    } else {
        vocab.token_texts[id] = text;
    }
    vocab.max_token_len = std::max(vocab.max_token_len, text.size());
}

void sorvan_vocab_set_special_ids(sorvan_vocabulary &vocab, int32_t n_vocab) {
    vocab.n_vocab = n_vocab;
    if (!vocab.is_multilingual()) return;
    const int dt = n_vocab - 51864;
    vocab.token_eot++;
    vocab.token_sot++;
    vocab.token_translate += dt;
    vocab.token_transcribe += dt;
    vocab.token_solm += dt;
    vocab.token_prev += dt;
    vocab.token_nosp += dt;
    vocab.token_not += dt;
    vocab.token_beg += dt;
}

std::string sorvan_vocab_extra_token_text(const sorvan_vocabulary &vocab, sorvan_vocabulary::id id) {
    if (id > vocab.token_beg) return "[_TT_" + std::to_string(id - vocab.token_beg) + "]";
    if (id == vocab.token_eot) return "[_EOT_]";
    if (id == vocab.token_sot) return "[_SOT_]";
    if (id == vocab.token_translate) return "[_TRANSLATE_]";
    if (id == vocab.token_transcribe) return "[_TRANSCRIBE_]";
    if (id == vocab.token_solm) return "[_SOLM_]";
    if (id == vocab.token_prev) return "[_PREV_]";
    if (id == vocab.token_nosp) return "[_NOSP_]";
    if (id == vocab.token_not) return "[_NOT_]";
    if (id == vocab.token_beg) return "[_BEG_]";
    if (id > vocab.token_sot && id <= vocab.token_sot + vocab.num_languages()) {
        // A vocabulary larger than the language table has language slots without a code.
        const char *code = lang_entry(id - vocab.token_sot - 1, false);
        if (code != nullptr) return std::string("[_LANG_") + code + "]";
    }
    return "[_extra_token_" + std::to_string(id) + "]";
}

// ---- special tokens and texts ----

sorvan_token sorvan_token_eot(struct sorvan_context *ctx) {
    return ctx->vocab.token_eot;
}
sorvan_token sorvan_token_sot(struct sorvan_context *ctx) {
    return ctx->vocab.token_sot;
}
sorvan_token sorvan_token_solm(struct sorvan_context *ctx) {
    return ctx->vocab.token_solm;
}
sorvan_token sorvan_token_prev(struct sorvan_context *ctx) {
    return ctx->vocab.token_prev;
}
sorvan_token sorvan_token_nosp(struct sorvan_context *ctx) {
    return ctx->vocab.token_nosp;
}
sorvan_token sorvan_token_not(struct sorvan_context *ctx) {
    return ctx->vocab.token_not;
}
sorvan_token sorvan_token_beg(struct sorvan_context *ctx) {
    return ctx->vocab.token_beg;
}
sorvan_token sorvan_token_translate(struct sorvan_context *ctx) {
    return ctx->vocab.token_translate;
}
sorvan_token sorvan_token_transcribe(struct sorvan_context *ctx) {
    return ctx->vocab.token_transcribe;
}

sorvan_token sorvan_token_lang(struct sorvan_context *ctx, int lang_id) {
    return ctx->vocab.token_sot + lang_id + 1;
}

const char *sorvan_token_to_str(struct sorvan_context *ctx, sorvan_token token) {
    auto it = ctx->vocab.token_texts.find(token);
    if (it == ctx->vocab.token_texts.end()) {
        // An id outside the vocabulary is a caller error; answer with an empty text rather than
        // throwing across the C interface.
        SORVAN_LOG_ERROR("%s: token id %d is not in the vocabulary\n", __func__, token);
        return "";
    }
    return it->second.c_str();
}

int sorvan_is_multilingual(struct sorvan_context *ctx) {
    return ctx->vocab.is_multilingual() ? 1 : 0;
}

// ---- tokenizer ----

namespace {

// Byte classes of the "C" locale. Bytes 0x80 and above are neither letters, digits nor space.
bool is_alpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_other(unsigned char c) {
    return !is_alpha(c) && !is_digit(c) && !is_space(c);
}

// Length of the run of bytes of one class starting at i.
template <typename Pred>
size_t run_length(const std::string &s, size_t i, Pred pred) {
    size_t j = i;
    while (j < s.size() && pred((unsigned char)s[j])) j++;
    return j - i;
}

// Length of the word that starts at i: the pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// with its alternatives tried in order, each quantifier greedy. Matched by hand because a
// backtracking regular-expression engine recurses once per byte of a run and overflows the stack
// on long inputs; the result is the same and always at least one byte.
size_t word_length(const std::string &s, size_t i) {
    static const char *const contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
    for (const char *c : contractions) {
        if (s.compare(i, strlen(c), c) == 0) return strlen(c);
    }
    const size_t lead = s[i] == ' ' ? 1 : 0;
    for (auto pred : {is_alpha, is_digit, is_other}) {
        size_t n = run_length(s, i + lead, pred);
        if (n > 0) return lead + n;
    }
    const size_t ws = run_length(s, i, is_space);
    // \s+(?!\S): the whole run when it reaches the end or more white space follows; otherwise give
    // back the last space so it can lead the next word. A single space before a non-space byte is
    // matched by the plain \s+.
    if (i + ws == s.size() || ws == 1) return ws;
    return ws - 1;
}

} // namespace

std::vector<std::string> sorvan_vocab_pre_split(const std::string &text) {
    std::vector<std::string> words;
    for (size_t i = 0; i < text.size();) {
        const size_t n = word_length(text, i);
        words.push_back(text.substr(i, n));
        i += n;
    }
    return words;
}

// Greedy longest match of one word against the vocabulary; bytes no token covers are dropped.
static void tokenize_word(const sorvan_vocabulary &vocab, const std::string &word,
                          std::vector<sorvan_vocabulary::id> &out) {
    for (size_t i = 0; i < word.size();) {
        // No key is longer than max_token_len, so longer candidates need not be tried.
        size_t n   = std::min(word.size() - i, vocab.max_token_len);
        bool found = false;
        for (; n > 0; n--) {
            auto it = vocab.token_ids.find(word.substr(i, n));
            if (it != vocab.token_ids.end()) {
                out.push_back(it->second);
                i += n;
                found = true;
                break;
            }
        }
        if (!found) {
            SORVAN_LOG_ERROR("unknown token\n");
            i++;
        }
    }
}

std::vector<sorvan_vocabulary::id> sorvan_vocab_tokenize(const sorvan_vocabulary &vocab, const std::string &text) {
    std::vector<sorvan_vocabulary::id> result;
    for (const std::string &word : sorvan_vocab_pre_split(text)) tokenize_word(vocab, word, result);
    return result;
}

int sorvan_tokenize(struct sorvan_context *ctx, const char *text, sorvan_token *tokens, int n_max_tokens) {
    const std::vector<sorvan_vocabulary::id> result = sorvan_vocab_tokenize(ctx->vocab, text ? text : "");
    const int n                                     = (int)result.size();
    if (n > n_max_tokens) {
        SORVAN_LOG_ERROR("%s: too many resulting tokens: %d (max %d)\n", __func__, n, n_max_tokens);
        return -n;
    }
    for (int i = 0; i < n; i++) tokens[i] = result[i];
    return n;
}

int sorvan_token_count(struct sorvan_context *ctx, const char *text) {
    return -sorvan_tokenize(ctx, text, nullptr, 0);
}
