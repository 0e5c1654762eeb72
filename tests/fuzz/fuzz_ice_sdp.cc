/*
 * Fuzz target: ICE descriptions and candidate lines as they come from a
 * peer through the signalling server. The input is read as a description,
 * and each of its lines as a candidate line. What the parsers accept must
 * survive being written out and read again unchanged.
 */
#include <string>

#include "fuzz_check.h"
#include "zark_ice_sdp.h"

namespace {

using namespace vel;

void description_round_trip(std::string_view text) {
  zark_ice_description d;
  if (!zark_ice_parse_description(text, &d)) return;
  FUZZ_CHECK(!d.ufrag.empty() && !d.pwd.empty());
  zark_ice_description again;
  FUZZ_CHECK(zark_ice_parse_description(zark_ice_format_description(d), &again));
  FUZZ_CHECK(again.ufrag == d.ufrag && again.pwd == d.pwd);
  FUZZ_CHECK(again.candidates == d.candidates);
  FUZZ_CHECK(again.gathering_done == d.gathering_done);
}

void candidate_line(std::string_view text) {
  std::optional<std::string> line = zark_ice_candidate_line(text);
  (void)zark_ice_is_end_of_candidates(text);
  if (!line) return;
  FUZZ_CHECK(line->find_first_of("\r\n") == std::string::npos);
  // What the parser hands on to the ICE library is itself a well-formed line.
  std::optional<std::string> again = zark_ice_candidate_line(*line);
  FUZZ_CHECK(again && *again == *line);
  (void)zark_ice_candidate_is_udp(*line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  description_round_trip(text);
  candidate_line(text);
  for (std::string_view line : fuzz::split(text, '\n', 64)) candidate_line(line);
  return 0;
}
