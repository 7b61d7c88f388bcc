// Language table, special token ids and the texts given to ids a model file has no word for.
#include "log-capture.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The language codes in id order, written out independently of the library's table.
const char *const k_codes =
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la mi "
    "ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be tg sd "
    "gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue";

// Splits k_codes on whitespace with stream extraction, so a code's position in the vector is its
// id; "haw" and "yue" show that codes are not always two letters.
std::vector<std::string> split_codes() {
    std::istringstream in(k_codes);
    std::vector<std::string> codes;
    for (std::string code; in >> code;) codes.push_back(code);
    return codes;
}

// Checks the round trip both ways for every id: the code gives the id, the id gives the code, and
// the full name that sorvan_lang_str_full returns gives the same id again.
TEST(Languages, EveryCodeMapsToItsIdAndBack) {
    const std::vector<std::string> codes = split_codes();
    // This guards codes[id] in the loop below. If a code were dropped from k_codes, the loop would
    // index past the end of the vector instead of failing cleanly.
    ASSERT_EQ(codes.size(), 100u);
    EXPECT_EQ(sorvan_lang_max_id(), 99);
    for (int id = 0; id < 100; id++) {
        EXPECT_STREQ(sorvan_lang_str(id), codes[id].c_str()) << "id " << id;
        EXPECT_EQ(sorvan_lang_id(codes[id].c_str()), id);
        const char *full = sorvan_lang_str_full(id);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(sorvan_lang_id(full), id) << full;
    }
}

// Ids here follow k_codes order. "ht" sits at position 80 and "haw" at 93. The last entry, "yue",
// is 99, the highest id that sorvan_lang_max_id reports.
TEST(Languages, LookupsByCodeAndFullName) {
    struct {
        const char *text;
        int id;
    } cases[] = {{"de", 2}, {"german", 2}, {"haitian creole", 80}, {"yue", 99}, {"cantonese", 99}, {"en", 0}};
    for (const auto &c : cases) EXPECT_EQ(sorvan_lang_id(c.text), c.id) << c.text;
    EXPECT_STREQ(sorvan_lang_str_full(0), "english");
    EXPECT_STREQ(sorvan_lang_str_full(93), "hawaiian");
}

// log_capture collects the library's log output. Each failed lookup returns -1 or nullptr and logs
// one error naming the function and the input it rejected.
TEST(Languages, UnknownNamesAndIdsAreReported) {
    log_capture log;
    EXPECT_EQ(sorvan_lang_id("German"), -1); // full names are case-sensitive
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_lang_id: unknown language 'German'\n"));
    // 100 is one past the last valid id, 99.
    EXPECT_EQ(sorvan_lang_str(100), nullptr);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_lang_str: unknown language id 100\n"));
    // Negative ids are rejected the same way as ids past the end.
    EXPECT_EQ(sorvan_lang_str_full(-1), nullptr);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_lang_str_full: unknown language id -1\n"));
}

// Holds the expected ids for one vocabulary size. not_ has a trailing underscore because not is an
// alternative operator token in C++.
struct special_ids {
    int32_t n_vocab, eot, sot, translate, transcribe, solm, prev, nosp, not_, beg, n_langs;
};

// 51865 moves every id up by one from 51864. 51866 adds a language slot, so translate onward move
// up once more. In each row translate = sot + n_langs + 1; for example 50258 + 100 + 1 = 50359.
TEST(SpecialTokens, IdsFollowTheVocabularySize) {
    const special_ids cases[] = {
        {51864, 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 99},
        {51865, 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 99},
        {51866, 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365, 100},
    };
    for (const special_ids &c : cases) {
        sorvan_vocabulary v;
        // Only the size is given and no tokens are added, so every special id comes from n_vocab
        // alone.
        sorvan_vocab_set_special_ids(v, c.n_vocab);
        EXPECT_EQ(v.n_vocab, c.n_vocab);
        EXPECT_EQ(v.token_eot, c.eot) << c.n_vocab;
        EXPECT_EQ(v.token_sot, c.sot) << c.n_vocab;
        EXPECT_EQ(v.token_translate, c.translate) << c.n_vocab;
        EXPECT_EQ(v.token_transcribe, c.transcribe) << c.n_vocab;
        EXPECT_EQ(v.token_solm, c.solm) << c.n_vocab;
        EXPECT_EQ(v.token_prev, c.prev) << c.n_vocab;
        EXPECT_EQ(v.token_nosp, c.nosp) << c.n_vocab;
        EXPECT_EQ(v.token_not, c.not_) << c.n_vocab;
        EXPECT_EQ(v.token_beg, c.beg) << c.n_vocab;
        EXPECT_EQ(v.num_languages(), c.n_langs) << c.n_vocab;
        // Of these three sizes, only 51864 is not multilingual.
        EXPECT_EQ(v.is_multilingual(), c.n_vocab > 51864);
    }
}

// With 51865, language slots run from sot + 1 = 50259 ("en") to 50357 ("su", id 98). The five
// control tokens follow, and [_TT_k] starts after beg, so 51864 − 50364 = 1500. 50256 falls below
// eot and gets the generic text.
TEST(SpecialTokens, ExtraTokenTextsOfAMultilingualVocabulary) {
    sorvan_vocabulary v;
    sorvan_vocab_set_special_ids(v, 51865);
    struct {
        int32_t id;
        const char *text;
    } cases[] = {
        {50257, "[_EOT_]"},        {50258, "[_SOT_]"},    {50259, "[_LANG_en]"},
        {50260, "[_LANG_zh]"},     {50357, "[_LANG_su]"}, {50358, "[_TRANSLATE_]"},
        {50359, "[_TRANSCRIBE_]"}, {50360, "[_SOLM_]"},   {50361, "[_PREV_]"},
        {50362, "[_NOSP_]"},       {50363, "[_NOT_]"},    {50364, "[_BEG_]"},
        {50365, "[_TT_1]"},        {51864, "[_TT_1500]"}, {50256, "[_extra_token_50256]"},
    };
    for (const auto &c : cases) EXPECT_EQ(sorvan_vocab_extra_token_text(v, c.id), c.text) << c.id;
}

TEST(SpecialTokens, LargestVocabularyNamesCantonese) {
    sorvan_vocabulary v;
    sorvan_vocab_set_special_ids(v, 51866);
    // sot 50258 + 100 is language id 99, the slot that only the 100-language size has.
    EXPECT_EQ(sorvan_vocab_extra_token_text(v, v.token_sot + 100), "[_LANG_yue]");
    EXPECT_EQ(sorvan_vocab_extra_token_text(v, v.token_translate), "[_TRANSLATE_]");
}

TEST(SpecialTokens, LanguageSlotsBeyondTheTableGetGenericTexts) {
    // A vocabulary larger than any of the family has more language slots than languages.
    sorvan_vocabulary v;
    // 51870 is four ids past 51866, so the slot count grows from 100 to 104.
    sorvan_vocab_set_special_ids(v, 51870);
    EXPECT_EQ(v.num_languages(), 104);
    EXPECT_EQ(sorvan_vocab_extra_token_text(v, v.token_sot + 100), "[_LANG_yue]");
    // Slot 101 asks for language id 100, which is past the 100-entry table, so it gets the generic
    // text carrying its token id.
    EXPECT_EQ(sorvan_vocab_extra_token_text(v, v.token_sot + 101),
              "[_extra_token_" + std::to_string(v.token_sot + 101) + "]");
}

// When two ids share a text, token_ids keeps the later id, while token_texts keeps an entry for
// each id. max_token_len is the byte length of "ab".
TEST(Vocabulary, LaterDuplicateTextTakesTheTextsId) {
    sorvan_vocabulary v;
    sorvan_vocab_add_token(v, 0, "ab");
    sorvan_vocab_add_token(v, 1, "ab");
    EXPECT_EQ(v.token_ids.at("ab"), 1);
    EXPECT_EQ(v.token_texts.at(0), "ab");
    EXPECT_EQ(v.token_texts.at(1), "ab");
    EXPECT_EQ(v.max_token_len, 2u);
}

} // namespace
