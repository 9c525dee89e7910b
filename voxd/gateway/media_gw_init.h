// Start-up of voxd after its options are read: the devices of each line, one media gateway per
// line, and the RTP transport that every session will use.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxd/devices/media_device.h"
#include "voxd/gateway/media_gw.h"

namespace voxd {

inline constexpr int max_gateways = 16;

// 0, or -1 after printing why on standard error.
int media_gw_init_all();

// The gateways made by media_gw_init_all; they live until the process ends.
const std::vector<std::unique_ptr<media_gw>>& media_gateways();

// Where gateway `index` listens: from "voxdaddr" with each "%d" replaced by the index, from
// "voxddir", or the system's default path.
std::string media_gw_address(int index);

// The transport type that a "transport" value names; prints and falls back to plain UDP for a
// text it does not know.
int media_gw_transport_type(std::string_view text);

// The device tables, in the order they are tried.
std::span<const device_entry> audio_devices();
std::span<const device_entry> input_devices();
std::span<const device_entry> data_devices();

}  // namespace voxd
