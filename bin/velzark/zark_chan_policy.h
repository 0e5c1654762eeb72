/*
 * zark_chan_policy: whether a client may use the data channel its exit node
 * offers. A user who requires encryption would rather wait for another exit
 * node than send a single packet in the clear, so a channel that would come
 * out plain is refused before gathering starts, while nothing has left the
 * host for that exit node but signalling.
 * Pure: no socket, no lock; any thread.
 */
#ifndef ZARK_CHAN_POLICY_H
#define ZARK_CHAN_POLICY_H

namespace vel {

enum class zark_chan_verdict {
  encrypted,        // both descriptions carry a key
  plain,            // one lacks it, and plain is acceptable
  refused_peer,     // required, but the exit node announced no key
  refused_own_key,  // required, but this side could make no key
};

// The channel of a client whose own description does (own_key) or does not
// carry a key, facing an exit node whose description does (peer_key) or not.
zark_chan_verdict zark_chan_judge(bool required, bool own_key, bool peer_key);

}  // namespace vel

#endif
