// common-params.h: the option record of the front ends, one field per command-line option.
//
// Fields are named after the long options (dashes become underscores);
// input_files, output_names, progress_step, speaker_turn_mark,
// grammar_parsed, response_format and no_context are set by no option
// directly. Each program fills in its own defaults and offers its own
// subset of the options; the printing callbacks read the same record in
// both. sorvan-cli keeps it for the whole run and adjusts it per file;
// sorvan-server copies it per request.
#pragma once

#include "common-grammar-parser.h"

#include <cfloat>
#include <string>
#include <vector>

struct sorvan_params {
    int threads     = 4; // min(4, hardware threads), set by sorvan_params_default
    int processors  = 1;
    int offset_t    = 0;  // milliseconds
    int offset_n    = 0;  // segment index
    int duration    = 0;  // milliseconds, 0 = to the end
    int max_context = -1; // -1 keeps the library default
    int max_len     = 0;  // characters, 0 = no limit
    int best_of     = 5;  // from the library's greedy defaults
    int beam_size   = 5;  // from the library's beam-search defaults
    int audio_ctx   = 0;

    float word_thold      = 0.01f;
    float entropy_thold   = 2.40f;
    float logprob_thold   = -1.00f;
    float no_speech_thold = 0.60f;
    float temperature     = 0.00f;
    float temperature_inc = 0.20f;
    float grammar_penalty = 100.0f;

    bool split_on_word        = false;
    bool debug_mode           = false;
    bool translate            = false;
    bool detect_language      = false;
    bool diarize              = false;
    bool tinydiarize          = false;
    bool no_fallback          = false;
    bool output_txt           = false;
    bool output_vtt           = false;
    bool output_srt           = false;
    bool output_words         = false; // karaoke video script (.wts)
    bool output_csv           = false;
    bool output_json          = false;
    bool output_json_full     = false;
    bool output_lrc           = false;
    bool no_prints            = false;
    bool print_special        = false;
    bool print_colors         = false;
    bool print_confidence     = false;
    bool print_progress       = false;
    bool no_timestamps        = false;
    bool log_score            = false; // score file
    bool use_gpu              = true;  // cleared by --no-gpu
    bool flash_attn           = true;  // cleared by --no-flash-attn
    bool suppress_nst         = false;
    bool carry_initial_prompt = false;

    int device = 0; // GPU device; SORVAN_ARG_DEVICE sets it before parsing

    std::string language       = "en";
    std::string prompt         = "";
    std::string font_path      = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
    std::string model          = "models/tarn-base.en.bin";
    std::string grammar        = "";
    std::string grammar_rule   = "";
    std::string ov_e_device    = "CPU";
    std::string dtw            = ""; // alignment-heads preset name, empty = off
    std::string suppress_regex = "";

    // Voice activity detection.
    bool vad                        = false;
    std::string vad_model           = "";
    float vad_threshold             = 0.5f;
    int vad_min_speech_duration_ms  = 250;
    int vad_min_silence_duration_ms = 100;
    float vad_max_speech_duration_s = FLT_MAX;
    int vad_speech_pad_ms           = 30;
    float vad_samples_overlap       = 0.1f;

    int progress_step             = 5; // percent between two progress lines
    std::string speaker_turn_mark = " [SPEAKER_TURN]";

    std::vector<std::string> input_files;  // -f and every argument that is not an option
    std::vector<std::string> output_names; // -of, paired with input_files by position

    grammar_parser::parse_state grammar_parsed; // the rules parsed from --grammar

    // sorvan-server only.
    bool print_realtime            = false;  // new segments printed as they are decoded
    bool no_language_probabilities = false;  // verbose_json answers leave out language probabilities
    std::string response_format    = "json"; // set per request
    bool no_context                = true;   // every server run starts without earlier text
};
