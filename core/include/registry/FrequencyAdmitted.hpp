// FrequencyAdmitted: RetainReleased's policy that guards the retained set against one-off
// keys, in the manner of TinyLFU. The cache estimates how often each key came back after
// its resource had died (a small count-min sketch, halved as it fills, so old habits fade);
// a full set admits a released resource only if its key came back more often than that of
// the resource it would push out, which is the least recently released one.
//
// A scan of keys never seen again then passes through without flushing what is reused.
// The key needs a hash: KeyHash's (hash_value, or an enabled std::hash).
#ifndef REGISTRY_FREQUENCYADMITTED_HPP
#define REGISTRY_FREQUENCYADMITTED_HPP

namespace registry {

struct FrequencyAdmitted {
    static constexpr bool admitsByFrequency = true;
};

}  // namespace registry

#endif  // REGISTRY_FREQUENCYADMITTED_HPP
