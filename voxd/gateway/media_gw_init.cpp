#include "voxd/gateway/media_gw_init.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "framework/options.h"
#include "platform/paths.h"
#include "voxd/devices/audio_file.h"
#include "voxd/devices/dummy.h"
#include "voxd/devices/qvdsp.h"
#include "voxd/devices/qvdspctl.h"
#include "voxd/devices/sound_devices.h"
#include "voxd/devices/text_input.h"
#include "voxd/gateway/media_channel.h"
#include "voxd/transports/relay_client.h"
#include "voxd/transports/rtp_transport.h"

namespace voxd {
namespace {

constexpr std::string_view default_address = "/tmp/voxd%d";
constexpr std::string_view index_mark = "%d";
constexpr std::size_t address_max = 255;

// Detection takes the first that opens: real sound hardware before the audio file and the
// dummy, which stand in only where there is none.
constexpr std::array<device_entry, 5> audio_table{{
    {"qvdsp", &qvdsp_init},
    {"ossdsp", &audio_dsp_init},
    {"ep7211", &audio_ep7211_init},
    {"file", &audio_file_init},
    {"dummy", &dummy_dev_init},
}};
constexpr std::array<device_entry, 3> input_table{{
    {"uinput", &uinput_init},
    {"qvdspctl", &qvdspctl_init},
    {"kbinput", &kbinput_init},
}};
constexpr std::array<device_entry, 1> data_table{{
    {"qvdsp_t38fax", &qvdsp_t38fax_init},
}};

// Gateways live as long as the process and are never torn down: at exit the loop they are
// registered in may already be gone.
std::vector<std::unique_ptr<media_gw>>& gateways = *new std::vector<std::unique_ptr<media_gw>>;

// The row of that exact name, or null.
const device_entry* find_entry(std::span<const device_entry> table, std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// A setting is text, never a format: only "%d" means something in it.
std::string substitute_index(std::string_view pattern, int index) {
  std::string address;
  const std::string number = std::to_string(index);
  for (std::size_t at = 0; at < pattern.size();) {
    if (pattern.substr(at, index_mark.size()) == index_mark) {
      address += number;
      at += index_mark.size();
    } else {
      address += pattern[at++];
    }
  }
  return address;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::span<const device_entry> audio_devices() { return audio_table; }
std::span<const device_entry> input_devices() { return input_table; }
std::span<const device_entry> data_devices() { return data_table; }

const std::vector<std::unique_ptr<media_gw>>& media_gateways() { return gateways; }

std::string media_gw_address(int index) {
  std::string address;
  if (const auto given = framework::app_getopt("voxdaddr")) {
    address = substitute_index(*given, index);
  } else if (const auto dir = framework::app_getopt("voxddir")) {
    address = std::string(*dir) + "/voxd" + std::to_string(index);
  } else {
    address = substitute_index(platform::system_path(default_address), index);
  }
  // An address that does not fit is refused by the listener rather than cut here.
  return address.size() <= address_max ? address : std::string();
}

int media_gw_transport_type(std::string_view text) {
  if (text.empty() || same_text(text, "normal")) return static_cast<int>(transport_type::udp);
  if (same_text(text, "relay")) return static_cast<int>(transport_type::relay);
  if (same_text(text, "portfwd")) return static_cast<int>(transport_type::port_forward);
  if (same_text(text, "stun")) return static_cast<int>(transport_type::stun);
  const std::string copy(text);
  char* end = nullptr;
  const long number = std::strtol(copy.c_str(), &end, 0);
  if (end != copy.c_str() && *end == '\0') return static_cast<int>(number);
  std::fprintf(stderr, "invalid transport type: \"%s\"\n", copy.c_str());
  std::fprintf(stderr, "unsing default transport type: %d\n", 0);
  return static_cast<int>(transport_type::udp);
}

int media_gw_init_all() {
  if (const auto interval = framework::app_getopt_int("rtp-report-interval");
      interval && *interval != 0)
    rtp_report_interval = *interval;

  const device_entry* audio = nullptr;
  if (const auto name = framework::app_getopt("audio")) audio = find_entry(audio_table, *name);
  const device_entry* input = nullptr;
  if (const auto name = framework::app_getopt("input")) input = find_entry(input_table, *name);
  const bool fax = framework::app_getopt("enable-fax").has_value();
  const device_entry* data = nullptr;

  for (int index = 0; index < max_gateways; ++index) {
    if (!audio) {
      for (const auto& row : audio_table) {
        // The probe's device is let go before the chosen init makes the gateway's own.
        if (row.init(0)) {
          audio = &row;
          break;
        }
      }
      if (!audio) {
        std::fputs("cannot initialize audio device!\n", stderr);
        return -1;
      }
      std::fprintf(stderr, "using audio device: %.*s\n", static_cast<int>(audio->name.size()),
                   audio->name.data());
    }
    auto audio_device = audio->init(index);
    if (!audio_device) break;

    std::vector<std::unique_ptr<media_device>> devices;
    devices.push_back(std::move(audio_device));
    if (input) {
      if (auto device = input->init(index)) devices.push_back(std::move(device));
    }
    if (fax) {
      std::unique_ptr<media_device> data_device;
      if (!data) {
        for (const auto& row : data_table) {
          if ((data_device = row.init(index))) {
            data = &row;
            std::fprintf(stderr, "using data device: %.*s\n", static_cast<int>(row.name.size()),
                         row.name.data());
            break;
          }
        }
        if (!data) std::fputs("cannot initialize data device!\n", stderr);
      } else {
        data_device = data->init(index);
      }
      if (data_device) devices.push_back(std::move(data_device));
    }

    auto gateway = create_media_gw(media_gw_address(index), std::move(devices), std::nullopt);
    if (!gateway) {
      std::fprintf(stderr, "cannot create voxd#%d\n", index);
      return -1;
    }
    gateways.push_back(std::move(gateway));
  }
  if (gateways.empty()) {
    std::fputs("cannot initial devices!\n", stderr);
    return -1;
  }

  const std::string_view transport = framework::app_getopt("transport").value_or("");
  if (same_text(transport, "relay") && relay_socket_init() < 0) {
    std::fputs("cannot initialize relay sockets!\n", stderr);
    return -1;
  }
  const int type = media_gw_transport_type(transport);
  int pool = framework::app_getopt_int("channels").value_or(0);
  if (pool == 0) pool = 2 * static_cast<int>(gateways.size());
  if (rtp_transport_init(type, pool) < 0) return -1;
  return 0;
}

}  // namespace voxd
