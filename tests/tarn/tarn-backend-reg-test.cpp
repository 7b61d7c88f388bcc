// Tests of the backend registry: order, lookups, and loading backend libraries from disk.

#include "tarn-test-backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

const std::string dl_dir = TARN_TEST_DL_DIR;

// Joins the folder and a file name with one slash, e.g. dl_path("libtarn-testdl-low.so") is dl_dir
// + "/libtarn-testdl-low.so". Log checks below compare against this exact string, so its form must
// match the path handed to the loader.
std::string dl_path(const char *file) {
    return dl_dir + "/" + file;
}

// Scans the global device list and returns the position of dev, or SIZE_MAX when it is not
// registered. A missing device therefore compares as after every registered one.
size_t device_index(tarn_backend_dev_t dev) {
    for (size_t i = 0; i < tarn_backend_dev_count(); i++) {
        if (tarn_backend_dev_get(i) == dev) return i;
    }
    return SIZE_MAX;
}

// Registers entries for the duration of a test and removes them afterwards.
struct registered {
    // Entries in the order they were added. The destructor unloads each one, so entries added by a
    // test are gone afterwards even when an ASSERT ends the test early.
    std::vector<tarn_backend_reg_t> regs;
    // Registers first and only then records, so only entries that actually went through
    // tarn_backend_register are unloaded later.
    void add(tarn_backend_reg_t reg) {
        tarn_backend_register(reg);
        regs.push_back(reg);
    }
    ~registered() {
        for (tarn_backend_reg_t reg : regs) tarn_backend_unload(reg);
    }
};

// A fresh empty directory under the system's temporary folder.
struct temp_dir {
    fs::path path;
    explicit temp_dir(const char *name) {
        // The process id in the name keeps concurrent test processes from sharing a folder.
        // remove_all first clears anything left from an earlier run, so the folder starts empty.
        path = fs::temp_directory_path() / (std::string("tarn-reg-test-") + name + "-" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // Deletes the folder together with every file the test wrote into it.
    ~temp_dir() { fs::remove_all(path); }
};

// Expects the built-in BLAS entry to be registered before anything else: it is entry 0, its device
// is device 0, and the lowercase lookup "blas" still finds it.
TEST(TarnBackendReg, BuiltInBackendsAreRegisteredFirst) {
    ASSERT_GE(tarn_backend_reg_count(), 1u);
    EXPECT_STREQ(tarn_backend_reg_name(tarn_backend_reg_get(0)), "BLAS");
    EXPECT_EQ(tarn_backend_dev_type(tarn_backend_dev_get(0)), TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);
    EXPECT_EQ(tarn_backend_dev_by_name("blas"), tarn_backend_dev_get(0));
}

// Counts are captured first so the checks hold whatever entries already exist. Each test backend
// adds exactly one device here, so the device count also grows by two.
TEST(TarnBackendReg, EntriesAndDevicesKeepRegistrationOrder) {
    size_t n_regs = tarn_backend_reg_count();
    size_t n_devs = tarn_backend_dev_count();
    registered r;
    r.add(test_acc_reg());
    r.add(test_cpu_reg());
    ASSERT_EQ(tarn_backend_reg_count(), n_regs + 2);
    ASSERT_EQ(tarn_backend_dev_count(), n_devs + 2);
    EXPECT_EQ(tarn_backend_reg_get(n_regs), test_acc_reg());
    EXPECT_EQ(tarn_backend_reg_get(n_regs + 1), test_cpu_reg());
    // The global device list follows registration order: the accelerator's device 0 lands at
    // n_devs and the CPU's device 0 at n_devs + 1.
    EXPECT_EQ(tarn_backend_dev_get(n_devs), tarn_backend_reg_dev_get(test_acc_reg(), 0));
    EXPECT_EQ(tarn_backend_dev_get(n_devs + 1), tarn_backend_reg_dev_get(test_cpu_reg(), 0));
    EXPECT_EQ(tarn_backend_dev_backend_reg(tarn_backend_dev_get(n_devs)), test_acc_reg());
}

TEST(TarnBackendReg, LookupsByNameIgnoreCaseAndByTypeFindTheFirst) {
    registered r;
    r.add(test_acc_reg());
    r.add(test_cpu_reg());
    tarn_backend_dev_t acc = tarn_backend_reg_dev_get(test_acc_reg(), 0);
    EXPECT_EQ(tarn_backend_dev_by_name("testacc"), acc);
    EXPECT_EQ(tarn_backend_dev_by_name("TESTACC"), acc);
    EXPECT_EQ(tarn_backend_reg_by_name("testcpu"), test_cpu_reg());
    EXPECT_EQ(tarn_backend_dev_by_name("no such device"), nullptr);
    EXPECT_EQ(tarn_backend_reg_by_name("no such backend"), nullptr);

    // Lookup by type returns the first matching device in global order. The built-in BLAS
    // accelerator may come before the test one, so the check is only that it is not after acc.
    tarn_backend_dev_t first_acc = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);
    ASSERT_NE(first_acc, nullptr);
    EXPECT_LE(device_index(first_acc), device_index(acc));
    EXPECT_EQ(tarn_backend_dev_type(first_acc), TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);

    // Init by name ignores case like the device lookup. The backend still reports its name in its
    // own spelling, "TestCPU".
    tarn_backend_t backend = tarn_backend_init_by_name("TESTCPU", NULL);
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(tarn_backend_name(backend), "TestCPU");
    tarn_backend_free(backend);
    EXPECT_EQ(tarn_backend_init_by_name("no such device", NULL), nullptr);
}

// The built-in BLAS device is an accelerator, yet with only the test CPU added the best backend is
// a CPU: an accelerator is not chosen ahead of a CPU.
TEST(TarnBackendReg, BestBackendPrefersAGpu) {
    registered r;
    r.add(test_cpu_reg());
    tarn_backend_t best = tarn_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(tarn_backend_dev_type(tarn_backend_get_device(best)), TARN_BACKEND_DEVICE_TYPE_CPU);
    tarn_backend_free(best);

    // Once a GPU is registered it is chosen as best, and init by the GPU type finds the same
    // backend.
    r.add(test_gpu_reg());
    best = tarn_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_STREQ(tarn_backend_name(best), "TestGPU");
    tarn_backend_free(best);
    tarn_backend_t by_type = tarn_backend_init_by_type(TARN_BACKEND_DEVICE_TYPE_GPU, NULL);
    ASSERT_NE(by_type, nullptr);
    EXPECT_STREQ(tarn_backend_name(by_type), "TestGPU");
    tarn_backend_free(by_type);
}

// Calls register and unload directly, without the registered helper, so the unload itself is under
// test. Both counts must return to the values captured before.
TEST(TarnBackendReg, UnloadRemovesTheEntryAndItsDevices) {
    size_t n_regs = tarn_backend_reg_count();
    size_t n_devs = tarn_backend_dev_count();
    tarn_backend_register(test_gpu_reg());
    tarn_backend_unload(test_gpu_reg());
    EXPECT_EQ(tarn_backend_reg_count(), n_regs);
    EXPECT_EQ(tarn_backend_dev_count(), n_devs);
    EXPECT_EQ(tarn_backend_dev_by_name("TestGPU"), nullptr);
    // An entry that is not registered is ignored.
    tarn_backend_unload(test_gpu_reg());
    EXPECT_EQ(tarn_backend_reg_count(), n_regs);
}

// The getters check their index with an aborting assertion. The regex escapes the parentheses in
// the asserted expression text.
TEST(TarnBackendRegDeathTest, IndexOutOfRangeIsFatal) {
    EXPECT_DEATH(tarn_backend_reg_get(tarn_backend_reg_count()), "index < tarn_backend_reg_count\\(\\)");
    EXPECT_DEATH(tarn_backend_dev_get(tarn_backend_dev_count()), "index < tarn_backend_dev_count\\(\\)");
}

// ---- loading libraries ----

TEST(TarnBackendLoad, LoadsALibraryAndUnloadsIt) {
    size_t n_regs = tarn_backend_reg_count();
    // Collects log lines while it lives, so the load message can be checked, and every line can be
    // printed if the load fails.
    log_capture log;
    tarn_backend_reg_t reg = tarn_backend_load(dl_path("libtarn-testdl-low.so").c_str());
    ASSERT_NE(reg, nullptr) << log.all();
    EXPECT_STREQ(tarn_backend_reg_name(reg), "TestDL-3");
    EXPECT_EQ(tarn_backend_reg_count(), n_regs + 1);
    tarn_backend_dev_t dev = tarn_backend_dev_by_name("testdl-3");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(tarn_backend_dev_type(dev), TARN_BACKEND_DEVICE_TYPE_ACCELERATOR);
    // The success line has a fixed form: the registered name, then the path exactly as passed,
    // then a newline.
    EXPECT_TRUE(log.contains("load_backend: loaded TestDL-3 backend from " + dl_path("libtarn-testdl-low.so") + "\n"));
    // A dynamically loaded entry is unloaded like a registered one, and its device disappears with
    // it.
    tarn_backend_unload(reg);
    EXPECT_EQ(tarn_backend_reg_count(), n_regs);
    EXPECT_EQ(tarn_backend_dev_by_name("testdl-3"), nullptr);
}

// Describes one way a load can fail: the file to load, the level of the single expected log line,
// and a fragment that line must contain.
struct load_failure_case {
    const char *name;
    const char *file; // in the test library folder; "garbage" is written by the test
    tarn_log_level level;
    const char *message; // expected text after the path
};

class TarnBackendLoadFailure : public ::testing::TestWithParam<load_failure_case> {};

TEST_P(TarnBackendLoadFailure, LogsOneLineAndLeavesTheRegistryUnchanged) {
    const load_failure_case &p = GetParam();
    temp_dir tmp(p.name);
    std::string path = dl_path(p.file);
    // The garbage case writes a text file with a .so name into its own temp folder. The loader
    // then finds an existing file that is not a library, unlike the missing case.
    if (std::string(p.file) == "garbage") {
        path = (tmp.path / "libtarn-garbage.so").string();
        std::ofstream(path) << "not a shared library\n";
    }
    size_t n_regs = tarn_backend_reg_count();
    size_t n_devs = tarn_backend_dev_count();
    log_capture log;
    EXPECT_EQ(tarn_backend_load(path.c_str()), nullptr);
    EXPECT_EQ(tarn_backend_reg_count(), n_regs);
    EXPECT_EQ(tarn_backend_dev_count(), n_devs);
    // Each failure must log exactly one line, at the case's level, containing both the fragment
    // and the path. It must also leave the entry and device counts unchanged.
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_EQ(log.lines[0].first, p.level);
    EXPECT_NE(log.lines[0].second.find(p.message), std::string::npos) << log.all();
    EXPECT_NE(log.lines[0].second.find(path), std::string::npos) << log.all();
}

// Test names come from the name fields, so each must be a valid identifier. The zero_score case is
// logged at info level rather than error: a library reporting no support on this system is not
// treated as an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarnBackendLoadFailure,
    ::testing::Values(load_failure_case{"missing", "libtarn-missing.so", TARN_LOG_LEVEL_ERROR,
                                        "load_backend: failed to load "},
                      load_failure_case{"garbage", "garbage", TARN_LOG_LEVEL_ERROR, "load_backend: failed to load "},
                      load_failure_case{"no_init", "libtarn-noinit.so", TARN_LOG_LEVEL_ERROR,
                                        "load_backend: failed to find tarn_backend_init in "},
                      load_failure_case{"null_init", "libtarn-nullinit.so", TARN_LOG_LEVEL_ERROR,
                                        ": tarn_backend_init returned NULL\n"},
                      load_failure_case{"old_version", "libtarn-oldversion.so", TARN_LOG_LEVEL_ERROR,
                                        ": incompatible API version (backend: 1, current: 2)\n"},
                      load_failure_case{"zero_score", "libtarn-testdl-off.so", TARN_LOG_LEVEL_INFO,
                                        " is not supported on this system\n"}),
    [](const ::testing::TestParamInfo<load_failure_case> &info) { return info.param.name; });

// load_best chooses among several testdl variants in the folder. The expected winner registers as
// TestDL-9, not TestDL-3 as the low variant does.
TEST(TarnBackendLoad, BestScoreWinsAmongVariantsOfOneKind) {
    log_capture log;
    tarn_backend_reg_t reg = tarn_backend_load_best("testdl", true, dl_dir.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(tarn_backend_reg_name(reg), "TestDL-9");
    tarn_backend_unload(reg);
}

// With no scored variants for a name, the library with the plain name is loaded. A name with no
// matching library at all yields NULL.
TEST(TarnBackendLoad, PlainLibraryNameIsTheFallback) {
    tarn_backend_reg_t reg = tarn_backend_load_best("testplain", true, dl_dir.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(tarn_backend_reg_name(reg), "TestPlain");
    tarn_backend_unload(reg);
    EXPECT_EQ(tarn_backend_load_best("nothing-like-this", true, dl_dir.c_str()), nullptr);
}

// A search folder that does not exist is logged and skipped rather than treated as fatal, and
// nothing gets registered.
TEST(TarnBackendLoad, MissingSearchFolderIsSkipped) {
    size_t n_regs = tarn_backend_reg_count();
    log_capture log;
    EXPECT_EQ(tarn_backend_load_best("testdl", true, "/nonexistent/tarn/folder"), nullptr);
    EXPECT_TRUE(log.contains("load_best: search path /nonexistent/tarn/folder does not exist\n"));
    EXPECT_EQ(tarn_backend_reg_count(), n_regs);
}

// The search folder is empty, so the one new entry can only come from the library named in
// TARN_BACKEND_PATH. The variable is removed straight after, so it cannot affect later tests.
TEST(TarnBackendLoad, LoadAllFromPathAlsoLoadsTheEnvironmentLibrary) {
    temp_dir empty("empty");
    size_t n_regs = tarn_backend_reg_count();
    setenv("TARN_BACKEND_PATH", dl_path("libtarn-testplain.so").c_str(), 1);
    tarn_backend_load_all_from_path(empty.path.c_str());
    unsetenv("TARN_BACKEND_PATH");
    ASSERT_EQ(tarn_backend_reg_count(), n_regs + 1);
    // The newly loaded entry is appended, so it sits at index n_regs.
    tarn_backend_reg_t reg = tarn_backend_reg_get(n_regs);
    EXPECT_STREQ(tarn_backend_reg_name(reg), "TestPlain");
    tarn_backend_unload(reg);
}

} // namespace
