// sorvan_module.cpp: the extension module sorvan._sorvan over the installed speech library.
//
// The Python package (sorvan/__init__.py) holds the classes users see; this module holds the
// engine handles: a model with a pool of run states (one per concurrent call), runs on a thread
// of their own whose segments queue up for Python (the list form drains the queue), language
// detection, and the audio decoder the command-line program uses. The GIL is released while the
// engine works; results cross into Python as plain tuples.
#include "common-audio.h"

#include <sorvan.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// ---- log sink: printed from a level on, errors kept per thread as exception text ----

std::atomic<int> g_print_level{SORVAN_LOG_LEVEL_WARN};
thread_local std::string t_errors;
thread_local int t_last_level = SORVAN_LOG_LEVEL_NONE;

void log_sink(tarn_log_level level, const char *text, void *) {
    const int effective = level == TARN_LOG_LEVEL_CONT ? t_last_level : (int)level;
    if (level != TARN_LOG_LEVEL_CONT) t_last_level = level;
    if (effective >= SORVAN_LOG_LEVEL_ERROR) t_errors += text;
    const int print_from = g_print_level.load();
    if (print_from != SORVAN_LOG_LEVEL_NONE && effective >= print_from) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

// The error lines this thread logged since the last call, without the final line feed.
std::string take_errors() {
    std::string text;
    text.swap(t_errors);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

struct engine_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what, const std::string &logged) {
    throw engine_error(logged.empty() ? what : what + ": " + logged);
}

// ---- run settings as Python sets them ----

struct run_options {
    std::string language = "auto";
    bool translate       = false;
    int threads          = 0; // 0: the library's default
    int beam_size        = 5;
    int best_of          = 5;
    float temperature    = 0.0f;
    float temperature_inc;
    bool word_timestamps = false;
    int max_len          = 0;
    bool split_on_word   = false;
    std::string initial_prompt;
    bool carry_initial_prompt = false;
    bool no_context;
    bool no_timestamps  = false;
    bool single_segment = false;
    int max_context     = -1;
    int offset_ms       = 0;
    int duration_ms     = 0;
    float entropy_thold;
    float logprob_thold;
    float no_speech_thold;
    bool suppress_blank;
    bool suppress_nst = false;
    std::string suppress_regex;
    std::string vad_model;
    sorvan_vad_params vad = sorvan_vad_default_params();

    run_options() {
        const sorvan_full_params d = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
        temperature_inc            = d.temperature_inc;
        no_context                 = d.no_context;
        entropy_thold              = d.entropy_thold;
        logprob_thold              = d.logprob_thold;
        no_speech_thold            = d.no_speech_thold;
        suppress_blank             = d.suppress_blank;
    }
};

// The library's run record for these settings; its texts point into `o`. Beam search when more
// than one beam is asked for, as the command-line program decides.
sorvan_full_params full_params(const run_options &o) {
    sorvan_full_params p =
        sorvan_full_default_params(o.beam_size > 1 ? SORVAN_SAMPLING_BEAM_SEARCH : SORVAN_SAMPLING_GREEDY);
    if (o.threads > 0) p.n_threads = o.threads;
    if (o.max_context >= 0) p.max_context = o.max_context;
    p.offset_ms             = o.offset_ms;
    p.duration_ms           = o.duration_ms;
    p.print_progress        = false;
    p.print_realtime        = false;
    p.language              = o.language.c_str();
    p.translate             = o.translate;
    p.greedy.best_of        = o.best_of;
    p.beam_search.beam_size = o.beam_size;
    p.temperature           = o.temperature;
    p.temperature_inc       = o.temperature_inc;
    p.token_timestamps      = o.word_timestamps || o.max_len > 0;
    p.max_len               = o.max_len;
    p.split_on_word         = o.split_on_word;
    p.initial_prompt        = o.initial_prompt.c_str();
    p.carry_initial_prompt  = o.carry_initial_prompt;
    p.no_context            = o.no_context;
    p.no_timestamps         = o.no_timestamps;
    p.print_timestamps      = !o.no_timestamps;
    p.single_segment        = o.single_segment;
    p.entropy_thold         = o.entropy_thold;
    p.logprob_thold         = o.logprob_thold;
    p.no_speech_thold       = o.no_speech_thold;
    p.suppress_blank        = o.suppress_blank;
    p.suppress_nst          = o.suppress_nst;
    p.suppress_regex        = o.suppress_regex.empty() ? nullptr : o.suppress_regex.c_str();
    p.vad                   = !o.vad_model.empty();
    p.vad_model_path        = o.vad_model.empty() ? nullptr : o.vad_model.c_str();
    p.vad_params            = o.vad;
    return p;
}

// ---- results, copied out of a state ----

struct token_record {
    sorvan_token id;
    std::string text;
    float p, log_p;
    int64_t t0, t1, t_dtw;
};

struct segment_record {
    int64_t t0, t1;
    std::string text;
    float no_speech_prob;
    bool speaker_turn_next;
    std::vector<token_record> tokens;
    int lang_id;
};

// Token texts come from the read-only vocabulary lookup: the result accessor for them may add
// vocabulary entries, which is unsafe while other states of the model run.
segment_record read_segment(sorvan_context *ctx, sorvan_state *state, int i) {
    segment_record s;
    s.t0                = sorvan_full_get_segment_t0_from_state(state, i);
    s.t1                = sorvan_full_get_segment_t1_from_state(state, i);
    s.text              = sorvan_full_get_segment_text_from_state(state, i);
    s.no_speech_prob    = sorvan_full_get_segment_no_speech_prob_from_state(state, i);
    s.speaker_turn_next = sorvan_full_get_segment_speaker_turn_next_from_state(state, i);
    s.lang_id           = sorvan_full_lang_id_from_state(state);
    const int n_tokens  = sorvan_full_n_tokens_from_state(state, i);
    for (int j = 0; j < n_tokens; ++j) {
        const sorvan_token_data d = sorvan_full_get_token_data_from_state(state, i, j);
        s.tokens.push_back({d.id, sorvan_token_to_str(ctx, d.id), d.p, d.log_p, d.t0, d.t1, d.t_dtw});
    }
    return s;
}

py::tuple to_python(const segment_record &s) {
    py::list tokens;
    for (const token_record &t : s.tokens) {
        tokens.append(py::make_tuple(t.id, py::bytes(t.text), t.p, t.log_p, t.t0, t.t1, t.t_dtw));
    }
    return py::make_tuple(s.t0, s.t1, py::bytes(s.text), s.no_speech_prob, s.speaker_turn_next, tokens);
}

const char *lang_code(int id) {
    return id >= 0 && id <= sorvan_lang_max_id() ? sorvan_lang_str(id) : "";
}

// ---- the model and its run states ----

// A loaded model with its default state and the extra states made for concurrent calls. Only
// the default state can reduce audio to speech first, so runs with a voice activity model wait
// for it; other runs take it when it is free, else an idle extra state, else a new one.
class model_core {
  public:
    explicit model_core(const std::string &path, const sorvan_context_params &cparams) {
        take_errors();
        ctx_ = sorvan_init_from_file_with_params(path.c_str(), cparams);
        if (!ctx_) fail("failed to load model '" + path + "'", take_errors());
    }
    ~model_core() {
        for (sorvan_state *s : idle_) sorvan_free_state(s);
        sorvan_free(ctx_);
    }
    model_core(const model_core &)            = delete;
    model_core &operator=(const model_core &) = delete;

    sorvan_context *ctx() const { return ctx_; }

    // A state for one call: nullptr stands for the default state.
    sorvan_state *acquire(bool need_default) {
        std::unique_lock<std::mutex> lock(mu_);
        if (need_default) {
            freed_.wait(lock, [this] { return !default_busy_; });
        }
        if (!default_busy_) {
            default_busy_ = true;
            return nullptr;
        }
        if (!idle_.empty()) {
            sorvan_state *s = idle_.back();
            idle_.pop_back();
            return s;
        }
        lock.unlock();
        take_errors();
        sorvan_state *s = sorvan_init_state(ctx_);
        if (!s) fail("failed to create a run state", take_errors());
        return s;
    }

    void release(sorvan_state *state) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (state == nullptr) {
                default_busy_ = false;
            } else {
                idle_.push_back(state);
            }
        }
        freed_.notify_all();
    }

  private:
    sorvan_context *ctx_ = nullptr;
    std::mutex mu_;
    std::condition_variable freed_;
    bool default_busy_ = false;
    std::vector<sorvan_state *> idle_;
};

// One call's hold on a state; gives it back when the call ends.
class state_lease {
  public:
    state_lease(std::shared_ptr<model_core> core, bool need_default)
        : core_(std::move(core)), state_(core_->acquire(need_default)) {}
    ~state_lease() { core_->release(state_); }
    state_lease(const state_lease &)            = delete;
    state_lease &operator=(const state_lease &) = delete;

    // Runs the transcription on the held state; segments reach the callback set in `params`.
    int full(sorvan_full_params params, const std::vector<float> &samples) {
        sorvan_context *ctx = core_->ctx();
        const int n         = (int)samples.size();
        return state_ ? sorvan_full_with_state(ctx, state_, params, samples.data(), n)
                      : sorvan_full(ctx, params, samples.data(), n);
    }

    // Language the last run on this state used or detected.
    int lang_id() { return state_ ? sorvan_full_lang_id_from_state(state_) : sorvan_full_lang_id(core_->ctx()); }

    int detect_language(const std::vector<float> &samples, int offset_ms, int threads, float *probs) {
        sorvan_context *ctx = core_->ctx();
        const int n         = (int)samples.size();
        if (state_) {
            if (sorvan_pcm_to_mel_with_state(ctx, state_, samples.data(), n, threads) != 0) return -1;
            return sorvan_lang_auto_detect_with_state(ctx, state_, offset_ms, threads, probs);
        }
        if (sorvan_pcm_to_mel(ctx, samples.data(), n, threads) != 0) return -1;
        return sorvan_lang_auto_detect(ctx, offset_ms, threads, probs);
    }

  private:
    std::shared_ptr<model_core> core_;
    sorvan_state *state_;
};

std::vector<float> samples_of(const py::array_t<float, py::array::c_style> &audio) {
    if (audio.ndim() != 1) throw py::value_error("audio must be a one-dimensional array of samples");
    if (audio.size() > INT_MAX) throw py::value_error("audio is longer than the engine can take at once");
    return std::vector<float>(audio.data(), audio.data() + audio.size());
}

// A run on its own thread whose segments are queued as they are decoded. Closing it early
// stops the run at the next window (or inside the current computation) and waits for it.
class segment_stream {
  public:
    segment_stream(std::shared_ptr<model_core> core, std::vector<float> samples, run_options options)
        : core_(std::move(core)), samples_(std::move(samples)), options_(std::move(options)) {
        worker_ = std::thread([this] { run(); });
    }
    ~segment_stream() { close(); }

    // The next segment, None at the end or once closed; raises the run's error after its last
    // segment (a run stopped by close fails on purpose and reports nothing).
    // While it waits it looks for signals now and then, so Ctrl-C stops the run and raises.
    py::object next() {
        if (abort_) return py::none();
        segment_record s;
        bool have = false, report = false;
        for (bool ready = false; !ready;) {
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> lock(mu_);
                ready =
                    ready_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !queue_.empty() || done_; });
                if (ready && !queue_.empty()) {
                    s = std::move(queue_.front());
                    queue_.pop_front();
                    have = true;
                } else if (ready) {
                    report    = rc_ != 0 && !reported_;
                    reported_ = true;
                }
            }
            if (!ready && PyErr_CheckSignals() != 0) {
                close();
                throw py::error_already_set();
            }
        }
        if (report) fail("transcription failed (code " + std::to_string(rc_) + ")", error_);
        return have ? py::object(to_python(s)) : py::object(py::none());
    }

    // Language of the run: known once its first segment arrived, and at its end.
    std::string language() {
        std::lock_guard<std::mutex> lock(mu_);
        return lang_code(language_);
    }

    void close() {
        abort_ = true;
        if (worker_.joinable()) {
            py::gil_scoped_release unlocked;
            worker_.join();
        }
    }

  private:
    static void on_segments(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data) {
        auto *self  = static_cast<segment_stream *>(user_data);
        const int n = sorvan_full_n_segments_from_state(state);
        for (int i = n - n_new; i < n; ++i) {
            segment_record s = read_segment(ctx, state, i);
            std::lock_guard<std::mutex> lock(self->mu_);
            self->language_ = s.lang_id;
            self->queue_.push_back(std::move(s));
        }
        self->ready_.notify_all();
    }
    static bool keep_going(sorvan_context *, sorvan_state *, void *user_data) {
        return !static_cast<segment_stream *>(user_data)->abort_.load();
    }
    static bool stop_now(void *user_data) { return static_cast<segment_stream *>(user_data)->abort_.load(); }

    void run() {
        int rc = 0, lang_id = -1;
        std::string error;
        try {
            state_lease lease(core_, !options_.vad_model.empty());
            sorvan_full_params p               = full_params(options_);
            p.new_segment_callback             = on_segments;
            p.new_segment_callback_user_data   = this;
            p.encoder_begin_callback           = keep_going;
            p.encoder_begin_callback_user_data = this;
            p.abort_callback                   = stop_now;
            p.abort_callback_user_data         = this;
            take_errors();
            rc      = lease.full(p, samples_);
            error   = take_errors();
            lang_id = lease.lang_id();
        } catch (const std::exception &e) {
            rc    = -100;
            error = e.what();
        }
        std::lock_guard<std::mutex> lock(mu_);
        rc_       = rc;
        error_    = error;
        language_ = lang_id;
        done_     = true;
        ready_.notify_all();
    }

    std::shared_ptr<model_core> core_;
    std::vector<float> samples_;
    run_options options_;
    std::atomic<bool> abort_{false};
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<segment_record> queue_;
    bool done_     = false;
    bool reported_ = false;
    int rc_        = 0;
    std::string error_;
    int language_ = -1;
    std::thread worker_;
};

class model {
  public:
    model(const std::string &path, bool use_gpu, int gpu_device, bool flash_attn) {
        sorvan_context_params cparams = sorvan_context_default_params();
        cparams.use_gpu               = use_gpu;
        cparams.gpu_device            = gpu_device;
        cparams.flash_attn            = flash_attn;
        py::gil_scoped_release unlocked;
        core_ = std::make_shared<model_core>(path, cparams);
    }

    // (language code, segment tuples) of a whole run: the stream's, drained.
    py::tuple transcribe(const py::array_t<float, py::array::c_style> &audio, const run_options &options) {
        segment_stream run(live(), samples_of(audio), options);
        py::list out;
        for (py::object s = run.next(); !s.is_none(); s = run.next()) out.append(s);
        return py::make_tuple(run.language(), out);
    }

    std::unique_ptr<segment_stream> stream(const py::array_t<float, py::array::c_style> &audio,
                                           const run_options &options) {
        return std::make_unique<segment_stream>(live(), samples_of(audio), options);
    }

    // (language code, {code: probability}) of the audio from offset_ms on.
    py::tuple detect_language(const py::array_t<float, py::array::c_style> &audio, int offset_ms, int threads) {
        std::vector<float> samples             = samples_of(audio);
        const std::shared_ptr<model_core> core = live();
        std::vector<float> probs(sorvan_lang_max_id() + 1, 0.0f);
        int id = -1;
        std::string error;
        {
            py::gil_scoped_release unlocked;
            state_lease lease(core, false);
            take_errors();
            id    = lease.detect_language(samples, offset_ms, threads, probs.data());
            error = take_errors();
        }
        if (id < 0) fail("language detection failed", error);
        py::dict by_code;
        for (int i = 0; i <= sorvan_lang_max_id(); ++i) by_code[py::str(sorvan_lang_str(i))] = probs[i];
        return py::make_tuple(lang_code(id), by_code);
    }

    bool multilingual() { return sorvan_is_multilingual(live()->ctx()) != 0; }
    std::string type() { return sorvan_model_type_readable(live()->ctx()); }

    // Drops this handle; runs still going keep the model until they end.
    void close() { core_.reset(); }

  private:
    std::shared_ptr<model_core> live() const {
        std::shared_ptr<model_core> core = core_;
        if (!core) throw py::value_error("the model is closed");
        return core;
    }

    std::shared_ptr<model_core> core_;
};

py::array_t<float> read_audio(const std::string &path) {
    std::vector<float> samples;
    std::vector<std::vector<float>> channels;
    bool ok = false;
    {
        py::gil_scoped_release unlocked;
        ok = read_audio_data(path, samples, channels, false);
    }
    if (!ok) throw engine_error("cannot decode audio file '" + path + "'");
    py::array_t<float> out((py::ssize_t)samples.size());
    std::copy(samples.begin(), samples.end(), out.mutable_data());
    return out;
}

} // namespace

PYBIND11_MODULE(_sorvan, m) {
    m.doc() = "Engine handles of the sorvan speech-to-text library (use the sorvan package).";
    sorvan_log_set(log_sink, nullptr);

    py::register_exception<engine_error>(m, "SorvanError", PyExc_RuntimeError);

    py::class_<sorvan_vad_params>(m, "_VadParams")
        .def_readwrite("threshold", &sorvan_vad_params::threshold)
        .def_readwrite("min_speech_duration_ms", &sorvan_vad_params::min_speech_duration_ms)
        .def_readwrite("min_silence_duration_ms", &sorvan_vad_params::min_silence_duration_ms)
        .def_readwrite("max_speech_duration_s", &sorvan_vad_params::max_speech_duration_s)
        .def_readwrite("speech_pad_ms", &sorvan_vad_params::speech_pad_ms)
        .def_readwrite("samples_overlap", &sorvan_vad_params::samples_overlap);

    py::class_<run_options>(m, "_RunOptions")
        .def(py::init<>())
        .def_readwrite("language", &run_options::language)
        .def_readwrite("translate", &run_options::translate)
        .def_readwrite("threads", &run_options::threads)
        .def_readwrite("beam_size", &run_options::beam_size)
        .def_readwrite("best_of", &run_options::best_of)
        .def_readwrite("temperature", &run_options::temperature)
        .def_readwrite("temperature_inc", &run_options::temperature_inc)
        .def_readwrite("word_timestamps", &run_options::word_timestamps)
        .def_readwrite("max_len", &run_options::max_len)
        .def_readwrite("split_on_word", &run_options::split_on_word)
        .def_readwrite("initial_prompt", &run_options::initial_prompt)
        .def_readwrite("carry_initial_prompt", &run_options::carry_initial_prompt)
        .def_readwrite("no_context", &run_options::no_context)
        .def_readwrite("no_timestamps", &run_options::no_timestamps)
        .def_readwrite("single_segment", &run_options::single_segment)
        .def_readwrite("max_context", &run_options::max_context)
        .def_readwrite("offset_ms", &run_options::offset_ms)
        .def_readwrite("duration_ms", &run_options::duration_ms)
        .def_readwrite("entropy_thold", &run_options::entropy_thold)
        .def_readwrite("logprob_thold", &run_options::logprob_thold)
        .def_readwrite("no_speech_thold", &run_options::no_speech_thold)
        .def_readwrite("suppress_blank", &run_options::suppress_blank)
        .def_readwrite("suppress_nst", &run_options::suppress_nst)
        .def_readwrite("suppress_regex", &run_options::suppress_regex)
        .def_readwrite("vad_model", &run_options::vad_model)
        .def_readwrite("vad", &run_options::vad);

    py::class_<segment_stream>(m, "_SegmentStream")
        .def("next", &segment_stream::next)
        .def_property_readonly("language", &segment_stream::language)
        .def("close", &segment_stream::close);

    py::class_<model>(m, "_Model")
        .def(py::init<const std::string &, bool, int, bool>(), py::arg("path"), py::arg("use_gpu"),
             py::arg("gpu_device"), py::arg("flash_attn"))
        .def("transcribe", &model::transcribe)
        .def("stream", &model::stream)
        .def("detect_language", &model::detect_language)
        .def_property_readonly("multilingual", &model::multilingual)
        .def_property_readonly("type", &model::type)
        .def("close", &model::close);

    m.def("read_audio", &read_audio, "Decode an audio file to 16 kHz mono float32 samples.");
    m.def("version", [] { return std::string(sorvan_version()); });
    m.def("system_info", [] { return std::string(sorvan_print_system_info()); });
    m.def("default_threads", [] { return sorvan_full_default_params(SORVAN_SAMPLING_GREEDY).n_threads; });
    m.def("languages", [] {
        py::list codes;
        for (int i = 0; i <= sorvan_lang_max_id(); ++i) codes.append(py::str(sorvan_lang_str(i)));
        return codes;
    });
    m.def("set_log_level", [](int level) { g_print_level = level; });
}
