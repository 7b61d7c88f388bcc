// cli-params.h: the defaults of sorvan-cli's option record.
#pragma once

#include "common-params.h"

// The option record with the defaults that depend on the machine and the
// library: the thread count, best-of and beam size.
sorvan_params sorvan_params_default();
