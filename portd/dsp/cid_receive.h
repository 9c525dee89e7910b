// Caller-ID messages received from the DSP: the bytes gather over its packets until the last one,
// which is parsed as a single (SDMF) or multiple (MDMF) data message; reception is then armed
// again. A second without a packet forgets a half-received message. Nothing in the port calls it
// yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace portd {

// A received caller-ID message.
struct cid_record {
  std::string date;    // at most 31 characters
  std::string name;    // at most 63
  std::string number;  // at most 63
};

// 1 with the record filled, -1 for a message of another type or length (the gathered bytes are
// then dropped). A wrong checksum is only logged.
int qvCidParse(std::span<const std::uint8_t> buffer, cid_record& record);
int sdmf_parser(std::span<const std::uint8_t> buffer, cid_record& record);
int mdmf_parser(std::span<const std::uint8_t> buffer, cid_record& record);

// One packet of the DSP: last 0 more follow, 1 the last one with bytes, other values the last one
// without. The parse result once the last packet came, else 0.
int qvDspEventRcvCid(int fd, int last, int count, std::span<const std::uint8_t> bytes,
                     cid_record& record);
int qvRcvCidEnable(int fd, int a, int b, int c, int d, int e);
int process_last_pack(int fd, int last);
void clean_cid_buf();

}  // namespace portd
