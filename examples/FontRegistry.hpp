// A registry of fonts built on RessourceCache: every part of a program asks it for the font
// it needs, those that ask for the same face and size share one loaded font, and a font
// that nobody holds any more is unloaded at once.
#ifndef EXAMPLES_FONTREGISTRY_HPP
#define EXAMPLES_FONTREGISTRY_HPP

#include <cstddef>
#include <iostream>
#include <string>
#include <tuple>

#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>

#include <registry/RessourceCache.hpp>

namespace fonts {

// The default cache orders its keys with operator<; a hashed one, as the thread-safe
// registry uses, compares them with operator== and hashes them with hash_value, which
// boost::hash finds beside the key. A key needs nothing else but to be copyable.
struct FontKey {
    std::string face;
    int points;
};

inline bool operator<(const FontKey& left, const FontKey& right) {
    return std::tie(left.face, left.points) < std::tie(right.face, right.points);
}

inline bool operator==(const FontKey& left, const FontKey& right) {
    return std::tie(left.face, left.points) == std::tie(right.face, right.points);
}

inline std::size_t hash_value(const FontKey& key) {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.face);
    boost::hash_combine(seed, key.points);
    return seed;
}

inline std::string describe(const FontKey& key) {
    return key.face + ' ' + std::to_string(key.points) + "pt";
}

// Stands for a resource that is dear to make: a real one would read and rasterise a font
// file. It says when it is loaded and unloaded, so the output shows what the cache does.
class Font {
public:
    explicit Font(const FontKey& key) : name(describe(key)) { std::cout << "  loading " << name << '\n'; }
    ~Font() { std::cout << "  unloading " << name << '\n'; }

    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

private:
    const std::string name;
};

class FontRegistry {
public:
    using Handle = registry::RessourceCache<FontKey, Font>::Handle;

    FontRegistry() : cache(&FontRegistry::load) {}

    // The font loaded for `key`, or a newly loaded one when nobody holds it.
    Handle get(const FontKey& key) { return cache.get(key); }
    // How many fonts are loaded now.
    int loaded() const { return cache.count(); }

private:
    // A handle of its own rather than make_shared: the cache's entry for a font that has
    // been unloaded keeps the handle's control block, and with make_shared the font's
    // storage would share that block and stay allocated with it.
    static Handle load(const FontKey& key) { return Handle(new Font(key)); }

    registry::RessourceCache<FontKey, Font> cache;
};

}  // namespace fonts

#endif  // EXAMPLES_FONTREGISTRY_HPP
