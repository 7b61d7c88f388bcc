/*
 * tarn-test-dl-backend.c: a loadable backend library for the registry tests.
 *
 * Built several times with different definitions: TEST_DL_SCORE (value of
 * "tarn_backend_score"; undefined: no score entry point), TEST_DL_NO_INIT (no
 * "tarn_backend_init"), TEST_DL_NULL_INIT (init returns null) and
 * TEST_DL_VERSION (interface version reported). Its one device, named
 * TEST_DL_NAME, is an accelerator that runs nothing; the library uses no
 * function of the tensor library, only its records.
 */
#include "tarn-backend-impl.h"

#include <string.h>

#ifndef TEST_DL_VERSION
/* Interface version reported in the registry record. It defaults to the library's current version
   unless a build of this file sets another one. */
#define TEST_DL_VERSION TARN_BACKEND_API_VERSION
#endif

static const char *dev_get_name(tarn_backend_dev_t dev) {
    return TEST_DL_NAME;
}
static const char *dev_get_description(tarn_backend_dev_t dev) {
    return "loadable test device";
}

/* Reports zero free and zero total memory, since the device owns no storage. */
static void dev_get_memory(tarn_backend_dev_t dev, size_t *free, size_t *total) {
    *free  = 0;
    *total = 0;
}

static enum tarn_backend_dev_type dev_get_type(tarn_backend_dev_t dev) {
    return TARN_BACKEND_DEVICE_TYPE_ACCELERATOR;
}

/* The record is zeroed first, so every property field other than name, description and type stays
   zero. */
static void dev_get_props(tarn_backend_dev_t dev, struct tarn_backend_dev_props *props) {
    memset(props, 0, sizeof(*props));
    props->name        = dev_get_name(dev);
    props->description = dev_get_description(dev);
    props->type        = dev_get_type(dev);
}

/* Backend creation always fails with null, so the device can be listed and queried but never run. */
static tarn_backend_t dev_init_backend(tarn_backend_dev_t dev, const char *params) {
    return NULL;
}
static tarn_backend_buffer_type_t dev_get_buffer_type(tarn_backend_dev_t dev) {
    return NULL;
}
static bool dev_supports_op(tarn_backend_dev_t dev, const struct tarn_tensor *op) {
    return false;
}
static bool dev_supports_buft(tarn_backend_dev_t dev, tarn_backend_buffer_type_t buft) {
    return false;
}

/* Tentative definition, so the device below can point at the registry record before that record's
   initializer appears. */
static struct tarn_backend_reg test_reg;

static struct tarn_backend_device test_device = {
    .iface =
        {
            .get_name             = dev_get_name,
            .get_description      = dev_get_description,
            .get_memory           = dev_get_memory,
            .get_type             = dev_get_type,
            .get_props            = dev_get_props,
            .init_backend         = dev_init_backend,
            .get_buffer_type      = dev_get_buffer_type,
            .host_buffer_type     = NULL,
            .buffer_from_host_ptr = NULL,
            .supports_op          = dev_supports_op,
            .supports_buft        = dev_supports_buft,
            .offload_op           = NULL,
            .event_new            = NULL,
            .event_free           = NULL,
            .event_synchronize    = NULL,
        },
    .reg     = &test_reg,
    .context = NULL,
};

static const char *reg_get_name(tarn_backend_reg_t reg) {
    return TEST_DL_NAME;
}
static size_t reg_get_device_count(tarn_backend_reg_t reg) {
    return 1;
}
/* The index is ignored: the registry reports one device and every index yields it. */
static tarn_backend_dev_t reg_get_device(tarn_backend_reg_t reg, size_t index) {
    return &test_device;
}

static struct tarn_backend_reg test_reg = {
    .version = TEST_DL_VERSION,
    .iface =
        {
            .get_name         = reg_get_name,
            .get_device_count = reg_get_device_count,
            .get_device       = reg_get_device,
            .get_proc_address = NULL,
        },
    .context = NULL,
};

#ifndef TEST_DL_NO_INIT
/* Registry entry handed to the loader. Builds with TEST_DL_NULL_INIT return null instead, so the
   loader's handling of a failed init can be tested. */
static tarn_backend_reg_t test_reg_fn(void) {
#ifdef TEST_DL_NULL_INIT
    return NULL;
#else
    return &test_reg;
#endif
}
/* Exports the init entry point for this function; builds with TEST_DL_NO_INIT leave the library
   without one. */
TARN_BACKEND_DL_IMPL(test_reg_fn)
#endif

#ifdef TEST_DL_SCORE
static int test_score_fn(void) {
    /* Value returned by the exported score entry point, which exists only in builds that define
       TEST_DL_SCORE. */
    return TEST_DL_SCORE;
}
TARN_BACKEND_DL_SCORE_IMPL(test_score_fn)
#endif
