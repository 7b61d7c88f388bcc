// Pre-split of texts into words and greedy longest-match tokenization.
#include "log-capture.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

using words_t = std::vector<std::string>;

TEST(PreSplit, Examples) {
    struct {
        std::string text;
        words_t words;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's 42!", {"it", "'s", " 42", "!"}},
        {"  word", {" ", " word"}}, // the space run gives its last space to the word
        {"a  ", {"a", "  "}},       // white space at the end stays whole
        {"x\t\ny", {"x", "\t", "\n", "y"}},
        {"we'll they're I'm", {"we", "'ll", " they", "'re", " I", "'m"}},
        {"'S", {"'", "S"}}, // contractions are lower case only
        {"ab12cd", {"ab", "12", "cd"}},
        {" !?", {" !?"}},
        {"caf\xc3\xa9s", {"caf", "\xc3\xa9", "s"}}, // bytes above 0x7f are neither letters nor digits
        {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(sorvan_vocab_pre_split(c.text), c.words) << "text: '" << c.text << "'";
}

// The pattern as a standard ECMAScript regular expression in the "C" locale, as the reference.
words_t regex_split(const std::string &text) {
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign("'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+",
              std::regex::ECMAScript);
    words_t words;
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, re)) {
        words.push_back(m.str());
        rest = m.suffix().str();
    }
    return words;
}

TEST(PreSplit, MatchesTheRegularExpressionOnRandomTexts) {
    const std::string alphabet = std::string("aZs'tdrevlm0 9\t\n\r!.\x80\xff", 22) + std::string(1, '\0');
    std::mt19937 rng(7);
    for (int iter = 0; iter < 1000; iter++) {
        std::string text;
        const int len = (int)(rng() % 24);
        for (int i = 0; i < len; i++) text += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(sorvan_vocab_pre_split(text), regex_split(text)) << "iteration " << iter;
    }
}

TEST(PreSplit, LongRunsAreOneWord) {
    // Long enough to exhaust the stack of a recursive regular-expression matcher.
    const std::string letters(1 << 20, 'q');
    const words_t words = sorvan_vocab_pre_split(" " + letters + "   ");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], " " + letters);
    EXPECT_EQ(words[1], "   ");
}

sorvan_vocabulary small_vocab(const words_t &words) {
    sorvan_vocabulary v;
    for (size_t i = 0; i < words.size(); i++) sorvan_vocab_add_token(v, (int32_t)i, words[i]);
    return v;
}

TEST(Tokenize, GreedyLongestMatchPerWord) {
    // ids:                              0    1    2     3      4     5    6     7
    const sorvan_vocabulary v = small_vocab({"a", "b", "c", "ab", "abc", " ", " a", "'s"});
    struct {
        std::string text;
        std::vector<int32_t> ids;
    } cases[] = {
        {"abcab", {4, 3}},   {"abba", {3, 1, 0}}, // "abba" is no token: the longest prefix "ab" comes first
        {" abc", {6, 1, 2}},                      // " abc" is one word; " a" is its longest token prefix
        {"a's", {0, 7}},     {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(sorvan_vocab_tokenize(v, c.text), c.ids) << c.text;
}

TEST(Tokenize, UnknownBytesAreDroppedAndReported) {
    const sorvan_vocabulary v = small_vocab({"a", "b", "ab"});
    log_capture log;
    EXPECT_EQ(sorvan_vocab_tokenize(v, "abxb"), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(log.count(SORVAN_LOG_LEVEL_ERROR), 1);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "unknown token\n"));
}

TEST(Tokenize, BytesOfEveryValueAreTokens) {
    words_t bytes;
    for (int b = 0; b < 256; b++) bytes.emplace_back(1, (char)b);
    const sorvan_vocabulary v = small_vocab(bytes);
    const std::string text    = std::string("\0\x01 \xfe\xff", 5);
    std::vector<int32_t> ids;
    for (unsigned char c : text) ids.push_back(c);
    EXPECT_EQ(sorvan_vocab_tokenize(v, text), ids);
}

} // namespace
