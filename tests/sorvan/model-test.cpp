// Model loading: writer -> loader round trips, every rejection of a malformed file with its
// message, the reader contract, weight placement, vocabulary queries on a loaded model and the
// shipped demo model.
#include "log-capture.h"
#include "model-writer.h"
#include "shipped-models.h"
#include "sorvan-impl.h"
#include "tarn-backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

// Lets context_ptr free each context through sorvan_free when a test ends or returns early from a
// failed ASSERT; unique_ptr never calls the deleter for a null pointer, so rejected loads need no
// special handling.
struct context_deleter {
    void operator()(sorvan_context *ctx) const { sorvan_free(ctx); }
};
using context_ptr = std::unique_ptr<sorvan_context, context_deleter>;

// Starts from the library defaults and changes only use_gpu, so most loads in this file do not
// depend on a GPU device being present.
sorvan_context_params cpu_params() {
    sorvan_context_params p = sorvan_context_default_params();
    p.use_gpu               = false;
    return p;
}

// A one-layer model; quantized weights are random blocks, since only the format matters here.
model_file make_model(int32_t ftype = 1, bool shuffle = false, int32_t state = 64) {
    // Fields left unset keep the writer's defaults; only the weight format, the record order and
    // the two widths vary between callers.
    model_writer_params p;
    p.random_blocks = true;
    p.ftype         = ftype;
    p.shuffle       = shuffle;
    p.n_audio_state = state;
    p.n_text_state  = state;
    // A fixed seed lets a second call with the same arguments stand in as the expected model,
    // which the padded-record and shuffled-order tests rely on.
    p.seed          = 1234;
    model_file m;
    std::string error;
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void; on failure the test goes on with whatever m holds.
    EXPECT_TRUE(model_file_make(p, m, error)) << error;
    return m;
}

// Takes the bytes by value so they stay alive for the whole call; the result holds null when the
// loader rejects the data, which the rejection tests compare against nullptr.
context_ptr load_bytes(std::vector<uint8_t> bytes) {
    return context_ptr(sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), cpu_params()));
}

// A reader over bytes whose size the loader cannot know; counts its release calls.
struct counting_reader {
    std::vector<uint8_t> bytes;
    // Index of the next byte to hand out; it only grows, by exactly the count each read returns,
    // so it never passes bytes.size().
    size_t offset   = 0;
    // Counts calls to the release callback; every init test expects exactly one, whether the load
    // succeeds or fails.
    int releases    = 0;
    size_t max_read = SIZE_MAX; // hands out at most this many bytes per call

    // Builds the loader from this reader's address and three captureless lambdas, which convert to
    // plain function pointers; the reader must outlive every use of the returned loader.
    sorvan_model_loader loader() {
        return {this,
                [](void *s, void *dst, size_t n) -> size_t {
                    auto *r = (counting_reader *)s;
                    // Clamps the request to the bytes left and to max_read. Example: 20 bytes,
                    // offset 14, request 10, max_read 7 gives min(10, 6, 7) = 6. The subtraction
                    // cannot wrap because offset never exceeds the size.
                    n       = std::min({n, r->bytes.size() - r->offset, r->max_read});
                    // Skips the copy once nothing is left, so no pointer past the end is ever
                    // passed to memcpy.
                    if (n > 0) memcpy(dst, r->bytes.data() + r->offset, n);
                    r->offset += n;
                    // Short counts are normal here; a return of 0 means every byte has already
                    // been handed out.
                    return n;
                },
                [](void *s) -> bool {
                    auto *r = (counting_reader *)s;
                    // Reports the end only after every byte has been handed out; the reader
                    // exposes no total length, so the loader learns the size only by reading.
                    return r->offset >= r->bytes.size();
                },
                [](void *s) { ((counting_reader *)s)->releases++; }};
    }
};

// Checks that the loaded context holds exactly what the file holds.
void expect_matches(sorvan_context *ctx, const model_file &m) {
    // A fatal assertion here returns from this helper only, so the field checks below never
    // dereference a null context.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sorvan_model_n_vocab(ctx), m.n_vocab);
    EXPECT_EQ(sorvan_model_n_audio_ctx(ctx), m.n_audio_ctx);
    EXPECT_EQ(sorvan_model_n_audio_state(ctx), m.n_audio_state);
    EXPECT_EQ(sorvan_model_n_audio_head(ctx), m.n_audio_head);
    EXPECT_EQ(sorvan_model_n_audio_layer(ctx), m.n_audio_layer);
    EXPECT_EQ(sorvan_model_n_text_ctx(ctx), m.n_text_ctx);
    EXPECT_EQ(sorvan_model_n_text_state(ctx), m.n_text_state);
    EXPECT_EQ(sorvan_model_n_text_head(ctx), m.n_text_head);
    EXPECT_EQ(sorvan_model_n_text_layer(ctx), m.n_text_layer);
    EXPECT_EQ(sorvan_model_n_mels(ctx), m.n_mels);
    // The file's ftype may carry a quantization version in its thousands; e.g. 1008 is compared as
    // 1008 % 1000 = 8, the value the loader reports.
    EXPECT_EQ(sorvan_model_ftype(ctx), m.ftype % 1000);
    EXPECT_EQ(sorvan_n_vocab(ctx), m.n_vocab);
    // Compares the whole filter bank at once, so both its length and every value must match the
    // file.
    EXPECT_EQ(ctx->model.filters.data, m.filters);

    // Each word the file holds must sit at its own index; at() throws on a missing entry instead
    // of reading out of range.
    for (size_t i = 0; i < m.words.size(); i++) ASSERT_EQ(ctx->vocab.token_texts.at((int32_t)i), m.words[i]) << i;
    // The size must reach n_vocab even though the file may hold fewer words, so the loader fills
    // the remaining ids itself.
    EXPECT_EQ(ctx->vocab.token_texts.size(), (size_t)m.n_vocab);

    // Every record must be counted once, and the map must name exactly the file's tensors, no
    // more.
    EXPECT_EQ(ctx->model.loaded_count, (int32_t)m.tensors.size());
    EXPECT_EQ(ctx->model.tensor_map.size(), m.tensors.size());
    for (const model_file_tensor &t : m.tensors) {
        auto it = ctx->model.tensor_map.find(t.name);
        ASSERT_NE(it, ctx->model.tensor_map.end()) << t.name;
        const tarn_tensor *w = it->second;
        EXPECT_EQ((int32_t)w->type, t.ttype) << t.name;
        // A record lists one to four extents and the rest must read back as 1; e.g. a record of
        // {64} must load as [64, 1, 1, 1].
        for (size_t d = 0; d < 4; d++) EXPECT_EQ(w->ne[d], d < t.ne.size() ? t.ne[d] : 1) << t.name;
        // Fatal so that the read below never copies a tensor whose byte size differs from the
        // file's data.
        ASSERT_EQ(tarn_nbytes(w), t.data.size()) << t.name;
        EXPECT_STREQ(tarn_get_name(w), t.name.c_str());
        // A weight the CPU repacks for its products no longer holds the file's layout.
        if (tarn_backend_buffer_get_type(w->buffer) != tarn_backend_cpu_buffer_type()) continue;
        std::vector<uint8_t> got(t.data.size());
        // Copies the whole tensor out of its backend buffer, so the comparison does not depend on
        // where the buffer lives.
        tarn_backend_tensor_get(w, got.data(), 0, got.size());
        EXPECT_TRUE(got == t.data) << "data of " << t.name;
    }
}

TEST(ModelLoad, RoundTripF32AndF16) {
    // ftype 0 must load with F32 weights and ftype 1 with F16, as the weight-type check below
    // spells out.
    for (int32_t ftype : {0, 1}) {
        const model_file m = make_model(ftype);
        // Captures the load's log lines so the test can assert that no error appeared and that
        // particular info lines were written verbatim.
        log_capture log;
        context_ptr ctx = load_bytes(m.serialize());
        expect_matches(ctx.get(), m);
        EXPECT_EQ(ctx->weight_type, ftype == 0 ? TARN_TYPE_F32 : TARN_TYPE_F16);
        EXPECT_EQ(log.count(SORVAN_LOG_LEVEL_ERROR), 0) << log.text(SORVAN_LOG_LEVEL_ERROR);
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_model_load: adding 1608 extra tokens\n"));
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_model_load: n_langs       = 99\n"));
    }
}

TEST(ModelLoad, RoundTripQuantized) {
    struct {
        int32_t ftype;
        int32_t state;
    } cases[] = {{2, 64}, {3, 64}, {8, 64}, {9, 64}, {7, 64}, {12, 256}}; // one type with 256-element blocks
    for (const auto &c : cases) {
        model_file m = make_model(c.ftype, false, c.state);
        // The expected model keeps the raised ftype, and expect_matches compares it modulo 1000.
        m.ftype += 1000; // quantization version 1
        context_ptr ctx = load_bytes(m.serialize());
        expect_matches(ctx.get(), m);
        // model_file_weight_type maps the writer's ftype to the tensor type the context must
        // report as its weight type.
        EXPECT_EQ(ctx->weight_type, model_file_weight_type(c.ftype));
        // The convolutions stay F16 in every quantized model.
        EXPECT_EQ(ctx->model.enc_conv1_weight->type, TARN_TYPE_F16);
    }
}

TEST(ModelLoad, RecordsInAnyOrderLoadTheSameModel) {
    const model_file ordered  = make_model(1);
    const model_file shuffled = make_model(1, true);
    // Guards the test itself: if shuffling left the first record in place, loading it would prove
    // nothing about order.
    ASSERT_NE(ordered.tensors[0].name, shuffled.tensors[0].name);
    context_ptr ctx = load_bytes(shuffled.serialize());
    // Compared against the ordered model: the loader finds each record by name, so record order
    // must not change what loads.
    expect_matches(ctx.get(), ordered);
}

// Two layers on each side make the per-layer checks cover an index other than 0.
TEST(ModelLoad, ModelFieldsHoldTheNamedTensors) {
    model_writer_params p;
    p.n_audio_layer = 2;
    p.n_text_layer  = 2;
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error));
    context_ptr ctx = load_bytes(m.serialize());
    ASSERT_NE(ctx, nullptr);
    const sorvan_model_data &md = ctx->model;

    // Each model field paired with the name the record filling it must carry.
    const std::pair<const tarn_tensor *, const char *> globals[] = {
        {md.enc_pos_embedding, "encoder.positional_embedding"},
        {md.enc_conv1_weight, "encoder.conv1.weight"},
        {md.enc_conv1_bias, "encoder.conv1.bias"},
        {md.enc_conv2_weight, "encoder.conv2.weight"},
        {md.enc_conv2_bias, "encoder.conv2.bias"},
        {md.enc_ln_post_weight, "encoder.ln_post.weight"},
        {md.enc_ln_post_bias, "encoder.ln_post.bias"},
        {md.dec_pos_embedding, "decoder.positional_embedding"},
        {md.dec_token_embedding, "decoder.token_embedding.weight"},
        {md.dec_ln_weight, "decoder.ln.weight"},
        {md.dec_ln_bias, "decoder.ln.bias"},
    };
    for (const auto &[t, name] : globals) {
        ASSERT_NE(t, nullptr) << name;
        EXPECT_STREQ(tarn_get_name(t), name);
    }

    // Field order of the layer records and the name suffix each field holds.
    const char *const self[]  = {"mlp_ln.weight",     "mlp_ln.bias",     "mlp.0.weight",    "mlp.0.bias",
                                 "mlp.2.weight",      "mlp.2.bias",      "attn_ln.weight",  "attn_ln.bias",
                                 "attn.query.weight", "attn.query.bias", "attn.key.weight", "attn.value.weight",
                                 "attn.value.bias",   "attn.out.weight", "attn.out.bias"};
    const char *const cross[] = {"cross_attn_ln.weight",  "cross_attn_ln.bias",    "cross_attn.query.weight",
                                 "cross_attn.query.bias", "cross_attn.key.weight", "cross_attn.value.weight",
                                 "cross_attn.value.bias", "cross_attn.out.weight", "cross_attn.out.bias"};
    ASSERT_EQ(md.encoder_layers.size(), 2u);
    ASSERT_EQ(md.decoder_layers.size(), 2u);
    // These asserts make the field-by-field cast below valid: if a layer record gains a non-tensor
    // member or another tensor, the build fails instead of the loop misreading fields.
    static_assert(sizeof(sorvan_layer_encoder) == 15 * sizeof(tarn_tensor *), "layer records hold only tensors");
    static_assert(sizeof(sorvan_layer_decoder) == 24 * sizeof(tarn_tensor *), "layer records hold only tensors");
    for (int il = 0; il < 2; il++) {
        // Reads each layer record as an array of tensor pointers in declaration order, matching
        // the suffix tables above.
        const auto *enc = (tarn_tensor *const *)&md.encoder_layers[il];
        const auto *dec = (tarn_tensor *const *)&md.decoder_layers[il];
        for (int f = 0; f < 15; f++) {
            // Comparing a C string with a std::string compares text, not pointers.
            EXPECT_EQ(tarn_get_name(enc[f]), "encoder.blocks." + std::to_string(il) + "." + self[f]);
            EXPECT_EQ(tarn_get_name(dec[f]), "decoder.blocks." + std::to_string(il) + "." + self[f]);
        }
        for (int f = 0; f < 9; f++) {
            // Decoder layers hold the 15 self-attention fields first and the 9 cross-attention
            // fields after them.
            EXPECT_EQ(tarn_get_name(dec[15 + f]), "decoder.blocks." + std::to_string(il) + "." + cross[f]);
        }
    }
}

TEST(ModelLoad, ExtraUnitDimensionsInARecordAreAccepted) {
    model_file m = make_model(1);
    for (model_file_tensor &t : m.tensors) {
        // Pads the bias's single extent with three unit extents; the element count stays 64.
        if (t.name == "encoder.ln_post.bias") t.ne = {64, 1, 1, 1};
    }
    context_ptr ctx = load_bytes(m.serialize());
    // Expected is the unpadded model: the padded record must load exactly as the plain one does.
    expect_matches(ctx.get(), make_model(1));
}

TEST(ModelLoad, FileEndingAfterTheVocabularyIsAnEmptyModel) {
    model_file m = make_model(1);
    // Leaves the header, filter bank and vocabulary intact, so the file ends right where the
    // records would begin.
    m.tensors.clear();
    log_capture log;
    context_ptr ctx = load_bytes(m.serialize());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->model.loaded_count, 0);
    // The map is filled with every expected tensor before any record is read, which is why it is
    // full while loaded_count stays 0.
    EXPECT_EQ(ctx->model.tensor_map.size(), 50u); // 11 + 15 per encoder layer + 24 per decoder layer
    EXPECT_TRUE(
        log.has(SORVAN_LOG_LEVEL_WARN,
                "sorvan_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
}

TEST(ModelLoad, FromFileKeepsThePath) {
    const model_file m     = make_model(1);
    // The process id in the name keeps concurrent runs of the test binary from sharing one file.
    const std::string path = testing::TempDir() + "model-test-" + std::to_string(getpid()) + ".bin";
    std::string error;
    ASSERT_TRUE(model_file_save(m.serialize(), path, error)) << error;
    log_capture log;
    context_ptr ctx(sorvan_init_from_file_with_params_no_state(path.c_str(), cpu_params()));
    expect_matches(ctx.get(), m);
    EXPECT_EQ(ctx->model_path, path);
    EXPECT_TRUE(
        log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_init_from_file_with_params_no_state: loading model from '" + path));
    remove(path.c_str());
}

TEST(ModelLoad, ReaderReturningFewBytesAtATimeLoadsTheSameModel) {
    const model_file m = make_model(1);
    counting_reader r;
    r.bytes               = m.serialize();
    // Seven bytes per call splits headers, names and data across reads, so the loader must keep
    // calling until each piece is complete.
    r.max_read            = 7;
    sorvan_model_loader l = r.loader();
    context_ptr ctx(sorvan_init_with_params_no_state(&l, cpu_params()));
    expect_matches(ctx.get(), m);
    // Released exactly once after a successful load.
    EXPECT_EQ(r.releases, 1);
}

TEST(ModelLoad, WeightsLandInCpuBuffersWithoutAGpu) {
    sorvan_context_params p    = sorvan_context_default_params();
    p.use_gpu                  = true;
    // An index past the available devices must not stop the load; the weights fall back to the
    // CPU.
    p.gpu_device               = 7; // more than there are GPU devices
    std::vector<uint8_t> bytes = make_model(1).serialize();
    context_ptr ctx(sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), p));
    ASSERT_NE(ctx, nullptr);
    tarn_backend_dev_t cpu = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    for (const auto &[name, t] : ctx->model.tensor_map) {
        ASSERT_NE(t->buffer, nullptr) << name;
        tarn_backend_buffer_type_t buft = tarn_backend_buffer_get_type(t->buffer);
        // Accepts the plain CPU buffer type or any buffer type of the CPU device, which covers
        // weights the CPU repacks; the device lookup may yield null, hence the guard.
        EXPECT_TRUE(buft == tarn_backend_cpu_buffer_type() || (cpu && tarn_backend_buft_get_device(buft) == cpu))
            << name;
        // Every weight buffer must be marked for weights.
        EXPECT_EQ(tarn_backend_buffer_get_usage(t->buffer), TARN_BUFFER_USAGE_WEIGHTS) << name;
    }
}

// ---- rejected files ----

// A model file turned bad by one change, and the error line that must name the fault.
struct bad_case {
    // Short label printed with each failed expectation, so the failing case can be told apart in
    // the loop.
    const char *what;
    // Edits the in-memory model before it is serialized.
    std::function<void(model_file &)> edit_model;
    std::function<void(std::vector<uint8_t> &, size_t)> edit_bytes; // with the records' offset
    // Needs only to occur within an error line, so some cases give the full line and others just
    // its telling fragment.
    std::string message;
};

// Returns a reference so a case can edit the record in place.
model_file_tensor &tensor_named(model_file &m, const std::string &name) {
    for (model_file_tensor &t : m.tensors) {
        if (t.name == name) return t;
    }
    // Throws so that a case naming a tensor the model lacks fails loudly instead of silently
    // editing nothing.
    throw std::runtime_error("no tensor " + name);
}

// Byte offset where the tensor records begin.
size_t records_offset(const model_file &m) {
    // A copy without records serializes to header, filter bank and vocabulary only, so its length
    // is the records' start.
    model_file head = m;
    head.tensors.clear();
    return head.serialize().size();
}

std::vector<bad_case> bad_cases() {
    // No-op edits for cases that change only the bytes, or only the model.
    auto none = [](model_file &) {};
    auto keep = [](std::vector<uint8_t> &, size_t) {};
    // Overwrites the int32 at a position relative to the start of the tensor records.
    auto set_i32 = [](ptrdiff_t at, int32_t v) {
        // Writes 4 bytes at the records' start plus at; a negative at reaches back into the
        // vocabulary.
        return [at, v](std::vector<uint8_t> &b, size_t recs) { memcpy(b.data() + recs + at, &v, 4); };
    };
    // Cuts the file to n bytes counted from its start, not from the records.
    auto truncate           = [](size_t n) { return [n](std::vector<uint8_t> &b, size_t) { b.resize(n); }; };
    // In this record the first extent is at offset 12, which the negative-extent case rewrites
    // from 16 to -16; the dimension count is at 0 and the name length at 4.
    const std::string first = "encoder.positional_embedding"; // the first record, [16, 1500]
    return {
        {"bad magic", [](model_file &m) { m.magic = 0x6c6d6767; }, keep,
         "sorvan_model_load: invalid model data (bad magic)\n"},
        {"empty file", none, truncate(0), "invalid model data (bad magic)\n"},
        {"retired ftype 4", [](model_file &m) { m.ftype = 4; }, keep,
         "sorvan_model_load: invalid model (bad ftype value 4)\n"},
        {"retired ftype 5", [](model_file &m) { m.ftype = 1005; }, keep, "invalid model (bad ftype value 5)\n"},
        {"retired ftype 6", [](model_file &m) { m.ftype = 6; }, keep, "invalid model (bad ftype value 6)\n"},
        {"ftype above the table", [](model_file &m) { m.ftype = 26; }, keep, "invalid model (bad ftype value 26)\n"},
        {"negative ftype", [](model_file &m) { m.ftype = -1; }, keep, "invalid model (bad ftype value -1)\n"},
        {"vocabulary too small", [](model_file &m) { m.n_vocab = 1000; }, keep,
         "invalid model (bad n_vocab value 1000)\n"},
        {"negative vocabulary", [](model_file &m) { m.n_vocab = -5; }, keep, "invalid model (bad n_vocab value -5)\n"},
        {"absurd vocabulary", [](model_file &m) { m.n_vocab = INT32_MAX; }, keep, "bad n_vocab value 2147483647"},
        {"zero audio context", [](model_file &m) { m.n_audio_ctx = 0; }, keep, "bad n_audio_ctx value 0"},
        {"negative width", [](model_file &m) { m.n_text_state = -16; }, keep, "bad n_text_state value -16"},
        {"absurd layer count", [](model_file &m) { m.n_audio_layer = 1 << 30; }, keep,
         "bad n_audio_layer value 1073741824"},
        {"negative layer count", [](model_file &m) { m.n_text_layer = -1; }, keep, "bad n_text_layer value -1"},
        {"zero heads", [](model_file &m) { m.n_audio_head = 0; }, keep, "bad n_audio_head value 0"},
        {"heads not dividing the width", [](model_file &m) { m.n_text_head = 3; }, keep,
         "invalid model (n_text_state 16 is not a multiple of n_text_head 3)\n"},
        {"width not whole blocks", [](model_file &m) { m.ftype = 10; }, keep,
         "invalid model (n_audio_state 16 is not a multiple of the q2_K block size 256)\n"},
        {"zero mel bands", [](model_file &m) { m.n_mels = 0; }, keep, "bad n_mels value 0"},
        {"filter bank of another band count",
         [](model_file &m) {
             // The bank is resized to its 79 rows so it is whole, and only its band count
             // disagrees with n_mels.
             m.n_filters = 79;
             m.filters.resize(79 * 201);
         },
         keep, "invalid model (bad filter bank shape 79 x 201, expected 80 filters of 1 to 201 bins)\n"},
        {"filter bank wider than the transform",
         [](model_file &m) {
             // The bank is emptied, since one that wide could not be built; the header's shape
             // alone must be enough to reject it.
             m.n_bins = 1 << 30;
             m.filters.clear();
         },
         keep, "bad filter bank shape 80 x 1073741824"},
        {"filter bank without bins",
         [](model_file &m) {
             // With zero bins the bank is empty by its own shape, so only the shape check can
             // catch it.
             m.n_bins = 0;
             m.filters.clear();
         },
         keep, "bad filter bank shape 80 x 0"},
        {"negative word count", [](model_file &m) { m.words.clear(); }, set_i32(-4, -3), "bad n_words value -3"},
        {"more words than ids", [](model_file &m) { m.words.resize(51866, "w"); }, keep, "bad n_words value 51866"},
        {"absurd word length",
         [](model_file &m) {
             // One word and no records: the file ends with n_words = 1, its length 1 and the byte
             // a, so offset -5 is that length, set to -1.
             m.words = {"a"};
             m.tensors.clear();
         },
         set_i32(-5, -1), "invalid model (file ends inside word 0 of the vocabulary)\n"},
        {"file ends inside the header", none, truncate(20), "invalid model (file ends inside the header)\n"},
        {"file ends inside the filter bank", none, truncate(2000),
         "invalid model (file ends inside the filter bank)\n"},
        {"file ends inside the vocabulary", none, [](std::vector<uint8_t> &b, size_t recs) { b.resize(recs - 3); },
         "file ends inside word 50256 of the vocabulary"},
        {"unknown tensor", [](model_file &m) { m.tensors[3].name = "encoder.conv3.weight"; }, keep,
         "sorvan_model_load: unknown tensor 'encoder.conv3.weight' in model file\n"},
        {"tensor twice",
         [](model_file &m) { tensor_named(m, "encoder.ln_post.bias") = tensor_named(m, "encoder.ln_post.weight"); },
         keep, "sorvan_model_load: tensor 'encoder.ln_post.weight' appears twice in model file\n"},
        {"one element too many", [](model_file &m) { tensor_named(m, "decoder.ln.bias").ne = {17}; }, keep,
         "sorvan_model_load: tensor 'decoder.ln.bias' has wrong size in model file\n"},
        {"shape of the wrong size", [](model_file &m) { tensor_named(m, "decoder.ln.bias").ne = {17}; }, keep,
         "sorvan_model_load: shape: [17, 1, 1], expected: [16, 1, 1]\n"},
        {"transposed shape",
         [](model_file &m) {
             // The element count is unchanged, so the size check passes and the shape check must
             // name the fault.
             tensor_named(m, "encoder.blocks.0.mlp.0.weight").ne = {64, 16};
         },
         keep,
         "sorvan_model_load: tensor 'encoder.blocks.0.mlp.0.weight' has wrong shape in model file: got [64, 16, 1], "
         "expected [16, 64, 1]\n"},
        {"2-d record for a 3-d tensor",
         [](model_file &m) {
             // 3 x 1280 equals 3 x 80 x 16 elements, so again only the shape differs from what the
             // model expects.
             tensor_named(m, "encoder.conv1.weight").ne = {3, 80 * 16};
         },
         keep, "tensor 'encoder.conv1.weight' has wrong shape in model file: got [3, 1280, 1], expected [3, 80, 16]\n"},
        {"stored type of another size",
         [](model_file &m) { tensor_named(m, "decoder.ln.weight").ttype = TARN_TYPE_F16; }, keep,
         "sorvan_model_load: tensor 'decoder.ln.weight' has wrong size in model file: got 32, expected 64\n"},
        {"retired stored type", [](model_file &m) { tensor_named(m, "decoder.ln.weight").ttype = 4; }, keep,
         "invalid model (tensor 'decoder.ln.weight' has bad type 4)\n"},
        {"stored type above the table", [](model_file &m) { tensor_named(m, "decoder.ln.weight").ttype = 1000; }, keep,
         "has bad type 1000"},
        {"five dimensions",
         [](model_file &m) {
             // One extent more than the four a record may hold.
             tensor_named(m, "decoder.ln.weight").ne = {64, 1, 1, 1, 1};
         },
         keep, "invalid model (tensor record with 5 dimensions)\n"},
        {"zero dimensions", none, set_i32(0, 0), "invalid model (tensor record with 0 dimensions)\n"},
        {"negative dimensions", none, set_i32(0, -2), "tensor record with -2 dimensions"},
        {"empty name", none, set_i32(4, 0), "invalid model (tensor record with a name of 0 bytes)\n"},
        {"negative name length", none, set_i32(4, -100), "tensor record with a name of -100 bytes"},
        {"absurd name length", none, set_i32(4, 1 << 30), "tensor record with a name of 1073741824 bytes"},
        {"negative extent", none, set_i32(12, -16),
         "invalid model (tensor '" + first + "' has a negative extent -16)\n"},
        {"extents whose product overflows",
         [](model_file &m) {
             // The product of these extents does not fit in 64 bits; the case expects the loader
             // to report a wrong size.
             tensor_named(m, "decoder.ln.weight").ne = {INT32_MAX, INT32_MAX, INT32_MAX, 8};
         },
         keep, "tensor 'decoder.ln.weight' has wrong size in model file\n"},
        {"file ends inside a record", none, [](std::vector<uint8_t> &b, size_t) { b.resize(b.size() + 6, 0); },
         "invalid model (file ends inside a tensor record)\n"},
        {"file ends inside tensor data", none, [](std::vector<uint8_t> &b, size_t) { b.resize(b.size() - 10); },
         "invalid model (file ends inside the data of tensor 'decoder.blocks.0.cross_attn.out.bias')\n"},
        {"missing tensor", [](model_file &m) { m.tensors.pop_back(); }, keep,
         "sorvan_model_load: ERROR not all tensors loaded from model file - expected 50, got 49\n"},
        {"data far shorter than the weights",
         [](model_file &m) {
             // Erases the token embedding record; the index is its address minus the start of the
             // tensor array.
             m.tensors.erase(m.tensors.begin() +
                             (&tensor_named(m, "decoder.token_embedding.weight") - m.tensors.data()));
         },
         keep, "the weights need"},
        {"empty model with absurd weights",
         [](model_file &m) {
             m.tensors.clear();
             m.n_text_state = m.n_audio_state = 16384; // 1.7 GB of token embedding alone
             // Eight heads divide 16384, so the header checks pass and only the comparison of the
             // weights' size with the file's size can fail.
             m.n_audio_head = m.n_text_head = 8;
         },
         keep, "bytes, more than the file holds)\n"},
    };
}

// The model the rejection tests corrupt: narrow, so each case loads quickly.
const model_file &narrow_model() {
    // Built once and shared; every case copies it before editing.
    static const model_file m = make_model(1, false, 16);
    return m;
}

TEST(ModelReject, EveryMalformedFileIsRejectedWithItsMessage) {
    for (const bad_case &c : bad_cases()) {
        // Edits go into a copy, so each case starts from the same narrow model.
        model_file m = narrow_model();
        c.edit_model(m);
        std::vector<uint8_t> bytes = m.serialize();
        // The offset comes from the edited model, since edits to words or tensors move where the
        // records start.
        c.edit_bytes(bytes, records_offset(m));

        log_capture log;
        context_ptr ctx = load_bytes(bytes);
        // Every malformed file must yield no context at all.
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, c.message)) << c.what << ": expected '" << c.message << "' in:\n"
                                                                << log.text(SORVAN_LOG_LEVEL_ERROR);
        ASSERT_FALSE(log.lines.empty()) << c.what;
        // Whatever the fault, the wrapper's failure line must be the very last line logged.
        EXPECT_EQ(log.lines.back().second, "sorvan_init_with_params_no_state: failed to load model\n") << c.what;
    }
}

// Without a known size the loader can find missing records or short data only by the reader
// running dry.
TEST(ModelReject, ShortDataAndMissingTensorsThroughAReaderOfUnknownSize) {
    struct {
        const char *what;
        std::function<void(model_file &, std::vector<uint8_t> &)> edit;
        std::string message;
    } cases[] = {
        {"missing tensor",
         [](model_file &m, std::vector<uint8_t> &b) {
             m.tensors.pop_back();
             // Reserialized because this edit changes the model, not the bytes.
             b = m.serialize();
         },
         "sorvan_model_load: ERROR not all tensors loaded from model file - expected 50, got 49\n"},
        {"file ends inside tensor data", [](model_file &, std::vector<uint8_t> &b) { b.resize(b.size() - 10); },
         "sorvan_model_load: invalid model (file ends inside the data of tensor '"},
    };
    for (const auto &c : cases) {
        model_file m = narrow_model();
        counting_reader r;
        r.bytes = m.serialize();
        c.edit(m, r.bytes);
        sorvan_model_loader l = r.loader();
        log_capture log;
        context_ptr ctx(sorvan_init_with_params_no_state(&l, cpu_params()));
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, c.message)) << c.what << ":\n" << log.text(SORVAN_LOG_LEVEL_ERROR);
        // The reader is released exactly once even though the load fails partway.
        EXPECT_EQ(r.releases, 1) << c.what;
    }
}

TEST(ModelReject, MissingFile) {
    log_capture log;
    // A path that cannot be opened yields null and logs the path it tried.
    EXPECT_EQ(sorvan_init_from_file_no_state("/nonexistent/model.bin"), nullptr);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR,
                        "sorvan_init_from_file_with_params_no_state: failed to open '/nonexistent/model.bin'\n"));
    // The forms with a state fail the same way.
    EXPECT_EQ(sorvan_init_from_file_with_params("/nonexistent/model.bin", cpu_params()), nullptr);
    // A null path also yields null rather than a context.
    EXPECT_EQ(sorvan_init_from_file_no_state(nullptr), nullptr);
}

TEST(ModelReject, ReaderIsReleasedOnceOnFailure) {
    counting_reader r;
    // Eight bytes that are no model file; the load fails and the reader is still released once.
    r.bytes               = {1, 2, 3, 4, 5, 6, 7, 8};
    sorvan_model_loader l = r.loader();
    log_capture log;
    EXPECT_EQ(sorvan_init_with_params_no_state(&l, cpu_params()), nullptr);
    EXPECT_EQ(r.releases, 1);

    EXPECT_EQ(sorvan_init_with_params_no_state(nullptr, cpu_params()), nullptr);
    // With no reader at all the failure is logged with its own reason.
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_init_with_params_no_state: failed to load model: no reader\n"));
}

// ---- header facts ----

TEST(ModelHeader, ModelTypeFollowsTheEncoderLayerCount) {
    struct {
        int32_t n_audio_layer;
        int32_t n_vocab;
        const char *readable;
        const char *logged;
    } cases[] = {
        {4, 51865, "tiny", "type          = 1 (tiny)\n"},      {6, 51865, "base", "type          = 2 (base)\n"},
        {12, 51864, "small", "type          = 3 (small)\n"},   {24, 51865, "medium", "type          = 4 (medium)\n"},
        {32, 51865, "large", "type          = 5 (large)\n"},   {32, 51866, "large", "type          = 5 (large v3)\n"},
        {8, 51865, "unknown", "type          = 0 (unknown)\n"}};
    for (const auto &c : cases) {
        model_writer_params p;
        p.n_audio_layer = c.n_audio_layer;
        p.n_vocab       = c.n_vocab;
        // Tiny widths and contexts keep each case quick; only the layer count and vocabulary size
        // vary.
        p.n_audio_state = p.n_text_state = 8;
        p.n_audio_ctx = p.n_text_ctx = 4;
        p.n_mels                     = 4;
        p.n_words                    = 300;
        model_file m;
        std::string error;
        ASSERT_TRUE(model_file_make(p, m, error)) << error;
        // Records are dropped so the case loads as an empty model and only the header is tested.
        m.tensors.clear();
        log_capture log;
        context_ptr ctx = load_bytes(m.serialize());
        ASSERT_NE(ctx, nullptr) << c.readable;
        EXPECT_STREQ(sorvan_model_type_readable(ctx.get()), c.readable);
        EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, std::string("sorvan_model_load: ") + c.logged)) << c.logged;
        // The loaded model counts as multilingual only when n_vocab exceeds 51864.
        EXPECT_EQ(sorvan_is_multilingual(ctx.get()), c.n_vocab > 51864 ? 1 : 0);
    }
}

TEST(ModelHeader, QuantizationVersionIsSplitOff) {
    model_file m = make_model(8); // Q5_0
    // Version 1 in the thousands, weight type 8 below them; the loader must report 8 and log
    // version 1.
    m.ftype      = 1008;
    log_capture log;
    context_ptr ctx = load_bytes(m.serialize());
    ASSERT_NE(ctx, nullptr) << log.text(SORVAN_LOG_LEVEL_ERROR);
    EXPECT_EQ(sorvan_model_ftype(ctx.get()), 8);
    EXPECT_EQ(ctx->weight_type, TARN_TYPE_Q5_0);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_INFO, "sorvan_model_load: qntvr         = 1\n"));
}

TEST(ModelHeader, FlashAttentionTurnsOffTimeWarping) {
    sorvan_context_params p    = cpu_params();
    p.flash_attn               = true;
    p.dtw_token_timestamps     = true;
    std::vector<uint8_t> bytes = make_model(1).serialize();
    log_capture log;
    context_ptr ctx(sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), p));
    ASSERT_NE(ctx, nullptr);
    // The setting is turned off in the context's own copy of the parameters, with a warning.
    EXPECT_FALSE(ctx->params.dtw_token_timestamps);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_WARN,
                        "sorvan_init_with_params_no_state: dtw_token_timestamps is not supported "
                        "with flash_attn - disabling\n"));
}

// ---- vocabulary on a loaded model ----

TEST(ModelVocabulary, TokenizeAndTexts) {
    model_writer_params p;
    // Single letters plus longer pieces, so the tokenizer has merges to prefer.
    p.words = {"H", "e", "l", "o", " ", "w", "r", "d", "He", "llo", " wor", "ld", "<|endoftext|>"};
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error));
    context_ptr ctx = load_bytes(m.serialize());
    ASSERT_NE(ctx, nullptr);

    sorvan_token tokens[8];
    // Four tokens, the pieces He, llo, " wor" and ld at word indices 8 to 11, are chosen over the
    // single letters.
    EXPECT_EQ(sorvan_tokenize(ctx.get(), "Hello world", tokens, 8), 4);
    EXPECT_EQ(std::vector<sorvan_token>(tokens, tokens + 4), (std::vector<sorvan_token>{8, 9, 10, 11}));
    // Empty text needs no room and returns 0.
    EXPECT_EQ(sorvan_tokenize(ctx.get(), "", tokens, 0), 0);

    log_capture log;
    // With too little room the result is the negated count needed, 4 here, and an error is logged.
    EXPECT_EQ(sorvan_tokenize(ctx.get(), "Hello world", tokens, 3), -4);
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_tokenize: too many resulting tokens: 4 (max 3)\n"));
    EXPECT_EQ(sorvan_token_count(ctx.get(), "Hello world"), 4);
    // The logged max of 0 shows token_count calls the tokenizer with no room and takes the count
    // from its negative result.
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_tokenize: too many resulting tokens: 4 (max 0)\n"));

    EXPECT_STREQ(sorvan_token_to_str(ctx.get(), 10), " wor");
    // Ids past the file's words get generated names, such as this language id and the timestamp id
    // below.
    EXPECT_STREQ(sorvan_token_to_str(ctx.get(), 50259), "[_LANG_en]");
    EXPECT_STREQ(sorvan_token_to_str(ctx.get(), 50365), "[_TT_1]");
    EXPECT_STREQ(sorvan_token_to_str(ctx.get(), 13), "[_extra_token_13]");
    // An id at or beyond n_vocab yields an empty string plus an error line, not a crash.
    EXPECT_STREQ(sorvan_token_to_str(ctx.get(), 51865), ""); // outside the vocabulary
    EXPECT_TRUE(log.has(SORVAN_LOG_LEVEL_ERROR, "sorvan_token_to_str: token id 51865 is not in the vocabulary\n"));

    EXPECT_EQ(sorvan_token_eot(ctx.get()), 50257);
    EXPECT_EQ(sorvan_token_sot(ctx.get()), 50258);
    EXPECT_EQ(sorvan_token_translate(ctx.get()), 50358);
    EXPECT_EQ(sorvan_token_transcribe(ctx.get()), 50359);
    EXPECT_EQ(sorvan_token_solm(ctx.get()), 50360);
    EXPECT_EQ(sorvan_token_prev(ctx.get()), 50361);
    EXPECT_EQ(sorvan_token_nosp(ctx.get()), 50362);
    EXPECT_EQ(sorvan_token_not(ctx.get()), 50363);
    EXPECT_EQ(sorvan_token_beg(ctx.get()), 50364);
    // Language index 0 maps to the same id that prints as [_LANG_en] above.
    EXPECT_EQ(sorvan_token_lang(ctx.get(), 0), 50259);
}

// ---- the shipped demo model ----

TEST(DemoModel, LoadsWithItsHeaderAndTokenizesRoundTrip) {
    // Loads the model shipped for demos from its file, on the CPU.
    context_ptr ctx(sorvan_init_from_file_with_params_no_state(shipped::DEMO_MODEL.c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);
    sorvan_context *c = ctx.get();
    EXPECT_EQ(sorvan_model_n_vocab(c), 51865);
    EXPECT_EQ(sorvan_model_n_audio_ctx(c), 1500);
    EXPECT_EQ(sorvan_model_n_audio_state(c), 192);
    EXPECT_EQ(sorvan_model_n_audio_head(c), 3);
    EXPECT_EQ(sorvan_model_n_audio_layer(c), 4);
    EXPECT_EQ(sorvan_model_n_text_ctx(c), 448);
    EXPECT_EQ(sorvan_model_n_text_state(c), 192);
    EXPECT_EQ(sorvan_model_n_text_head(c), 3);
    EXPECT_EQ(sorvan_model_n_text_layer(c), 3);
    EXPECT_EQ(sorvan_model_n_mels(c), 80);
    EXPECT_EQ(sorvan_model_ftype(c), 7); // shipped quantized to Q8_0
    EXPECT_STREQ(sorvan_model_type_readable(c), "tiny");
    EXPECT_EQ(sorvan_is_multilingual(c), 1);
    // 11 global tensors plus 15 for each of 4 encoder layers and 24 for each of 3 decoder layers:
    // 143 records.
    EXPECT_EQ(c->model.loaded_count, 11 + 15 * 4 + 24 * 3);
    EXPECT_STREQ(sorvan_token_to_str(c, 50256), "<|endoftext|>");
    // The file's word at 50256 keeps its text, while the eot id prints under a generated name.
    EXPECT_STREQ(sorvan_token_to_str(c, sorvan_token_eot(c)), "[_EOT_]");

    const std::string text = "Hello world, it's 42 degrees today!  The quick brown fox.";
    const int n            = sorvan_token_count(c, text.c_str());
    ASSERT_GT(n, 0);
    std::vector<sorvan_token> tokens(n);
    ASSERT_EQ(sorvan_tokenize(c, text.c_str(), tokens.data(), n), n);
    // Fewer tokens than characters shows the real vocabulary merges letters into longer pieces.
    EXPECT_LT(n, (int)text.size()); // real words merge into tokens
    std::string back;
    for (sorvan_token t : tokens) back += sorvan_token_to_str(c, t);
    // Joining the token texts must rebuild the input byte for byte, including the double space.
    EXPECT_EQ(back, text);
}

} // namespace
