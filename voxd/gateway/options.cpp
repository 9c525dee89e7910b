#include "voxd/gateway/options.h"

#include <array>

namespace voxd {
namespace {

using framework::app_option;
using framework::opt_integer;
using framework::opt_secret;
using framework::opt_string;
using framework::opt_string_list;
using framework::opt_switch;

// A flag is only tested for presence; its value is the empty text.
constexpr int flag = opt_switch;
constexpr int text = opt_string;
constexpr int number = opt_integer;
constexpr int text_list = opt_string_list;

constexpr std::array options{
    app_option{"channels", 'n', "", number, "specify the rtp channels",
               "twice the number of gateways"},
    app_option{"transport", 't', "TRANSPORT", text,
               "transport layer: normal, portfwd, relay, stun"},
    app_option{"voxddir", 'd', "VOXDDIR", text,
               "the directory where voxd create it's (unix)sockets"},
    app_option{"voxdaddr", 'l', "VOXDADDR", text, "the (tcp/unix) address where voxd listen"},
    app_option{"audio", 0, "AUDIO_DEVICE", text, "specify the audio device"},
    app_option{"codec-preference", 0, "AUDIO_CODEC_PREFERENCE", text, "specify codec preference"},
    app_option{"codec-preference0", 0, "AUDIO_CODEC_PREFERENCE0", text,
               "specify voxd0 codec preference"},
    app_option{"codec-preference1", 0, "AUDIO_CODEC_PREFERENCE1", text,
               "specify voxd1 codec preference"},
    app_option{"codec-preference2", 0, "AUDIO_CODEC_PREFERENCE2", text,
               "specify voxd2 codec preference"},
    app_option{"codec-preference3", 0, "AUDIO_CODEC_PREFERENCE3", text,
               "specify voxd3 codec preference"},
    app_option{"codec-preference4", 0, "AUDIO_CODEC_PREFERENCE4", text,
               "specify voxd4 codec preference"},
    app_option{"codec-preference5", 0, "AUDIO_CODEC_PREFERENCE5", text,
               "specify voxd5 codec preference"},
    app_option{"codec-preference6", 0, "AUDIO_CODEC_PREFERENCE6", text,
               "specify voxd6 codec preference"},
    app_option{"codec-preference7", 0, "AUDIO_CODEC_PREFERENCE7", text,
               "specify voxd7 codec preference"},
    app_option{"input", 0, "INPUT_DEVICE", text, "specify the input device"},
    app_option{"rtp-tos", 0, "", text, "IP TOS bit for rtp", "the system's own"},
    app_option{"rtp-priority", 0, "", text, "", "6"},
    app_option{"symmetric-rtp", 0, "SYMMETRIC_RTP", number, "symmetric rtp", "0"},
    app_option{"relay-server", 0, "VOXD_RELAY_SERVER", text_list, "the relay server ip"},
    app_option{"relay-port", 0, "VOXD_RELAY_PORT", text, "the relay server port", "1080"},
    app_option{"relay-username", 0, "VOXD_RELAY_USER", text,
               "the user name for relay server authentication"},
    app_option{"relay-password", 0, "VOXD_RELAY_PASSWD", text | opt_secret,
               "the password for relay server authentication"},
    app_option{"relay-encrypt", 0, "", flag, "enable relay data encryption"},
    app_option{"relay-udp-ext1", 0, "", flag, "enable relay udp extension 1"},
    app_option{"relay-bind-ext1", 0, "", flag, "enable relay bind extension 1"},
    app_option{"relay-udp-over-tcp", 0, "", flag, "enable relay udp over tcp"},
    app_option{"portfwd-gwaddr", 0, "VOXD_PORTFWD_GWADDR", text,
               "specify the gateway address for port forward"},
    app_option{"stun-server", 0, "VOXD_STUN_SERVER", text, "the address of stun server"},
    app_option{"rtp-port", 0, "RTP_PORT", text, "rtp port range"},
    app_option{"record-device", 0, "RECORD_DEV", text, "specify the recording device"},
    app_option{"playback-device", 0, "PLAYBACK_DEV", text, "specify the playback device"},
    app_option{"silence-threshold", 0, "SILENCE_THRESHOLD", number, "silence supression threshold",
               "none"},
    app_option{"qvdsp-device", 0, "QVDSP_DEV", text, "specify the Qivotone dsp device"},
    app_option{"hw-jitter", 0, "USE_HW_JITTER", flag, "using hardware jitter buffer"},
    app_option{"packetize-period", 0, "PACKETIZE_PERIOD", number, "packetize period in ms",
               "each codec's own period"},
    app_option{"rtp-report-interval", 0, "", number, "rtp statistics report interval in seconds",
               "15"},
    app_option{"rc4-key", 0, "", text | opt_secret, "rc4 encrypt/decrypt key"},
    app_option{"vad", 0, "QVDSP_VAD", number, "always enable vad", "0"},
    app_option{"poll-inval", 0, "", number, "main loop poll interval", "a loop woken by poll"},
    app_option{"enable-fax", 0, "", flag, "enable t.38 fax support"},
    app_option{"enable-et263-crypt", 0, "VOXD_ET263_CRYPT", number, "enable ET263 encryption", "0"},
    app_option{"avs-crypt-port", 0, "VOXD_AVS_CRYPT", number,
               "avs encryption port for avs server rtp encyption", "0"},
    app_option{"et263-crypt-type", 0, "VOXD_ET263_CRYPT_TYPE", number, "ET263 encryption type",
               "none, and no ET263 cipher"},
    app_option{"et263-crypt-depth", 0, "VOXD_ET263_CRYPT_DEP", number, "ET263 encryption depth",
               "none, and no ET263 cipher"},
    app_option{"t38_wait_count", 0, "T38_WAIT_COUNT", number, "t38 wait count", "the device's own"},
    app_option{"t38_mute_timeout", 0, "T38_MUTE_TIMEOUT", number, "t38 mute timeout",
               "the device's own"},
    app_option{"t38_mode", 0, "T38_MODE", number, "t38 mode", "none"},
    app_option{"enable-payload-buf", 0, "", flag, "enable dsp payload buffer"},
    app_option{"enable-watchdog", 0, "", flag, "enable watchdog"},
    app_option{},
};
static_assert(options.size() == 50);

}  // namespace

std::span<const framework::app_option> voxd_options() { return options; }

}  // namespace voxd
