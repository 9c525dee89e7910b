// The options of voxd: one table for the command line, the configuration files and the store.
// Every module reads its values back with framework::app_getopt by the names below.
#pragma once

#include <span>

#include "framework/options.h"

namespace voxd {

// The rows, ending with an empty row as the framework expects.
std::span<const framework::app_option> voxd_options();

}  // namespace voxd
