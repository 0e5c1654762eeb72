/*
 * zark_chan_policy: a required encryption against what the descriptions
 * offer (see zark_chan_policy.h).
 * Threads: any (pure code).
 */
#include "zark_chan_policy.h"

namespace vel {

zark_chan_verdict zark_chan_judge(bool required, bool own_key, bool peer_key) {
  if (own_key && peer_key) return zark_chan_verdict::encrypted;
  if (!required) return zark_chan_verdict::plain;
  // The exit node's missing key is what the user can do something about
  // (another exit node may have one), so it is named first.
  return !peer_key ? zark_chan_verdict::refused_peer : zark_chan_verdict::refused_own_key;
}

}  // namespace vel
