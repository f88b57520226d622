// TextureLoader: a game's textures, read on the game's thread pool and shared by all who draw them.
// Not a renderer nor a file reader: its archive is a table of sizes, and a read only takes time.
#ifndef EXAMPLES_TEXTURELOADER_HPP
#define EXAMPLES_TEXTURELOADER_HPP

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/make_shared.hpp>

#include <registry/AsioGet.hpp>
#include <registry/CacheOptions.hpp>
#include <registry/ConcurrentHashedIndex.hpp>
#include <registry/Pending.hpp>
#include <registry/RessourceCache.hpp>
#include "Texture.hpp"

namespace assets {

class TextureLoader {
public:
    // The game has one pool for all its background work; the loader queues its reads there
    // rather than keep threads of its own that would sit idle between levels.
    using Executor = boost::asio::thread_pool::executor_type;
    // Asynchronous and batch gets need a thread-safe index: the reads complete on the pool's
    // threads while the frame loop looks at the cache from its own.
    struct Options : registry::CacheOptions {
        using Index = registry::ConcurrentHashedIndex;
    };
    using Cache = registry::RessourceCache<std::string, Texture, Options>;
    using Handle = Cache::Handle;

    // `sizes`: every texture the game has, by name, with its size in pixels on a side; `readsOn`:
    // the pool the reads are queued on.
    TextureLoader(std::map<std::string, int> sizes, Executor readsOn)
        : archive(std::move(sizes)),
          executor(std::move(readsOn)),
          cache([this](const std::string& name) { return read(name); }) {}

    // Never waits, so that a frame can ask and go on drawing. A texture someone holds is
    // ready at once; any other is read on the pool, once however many ask for it meanwhile.
    // Letting go of the Pending unready gives the request up: a read that has not started is
    // then never made, unless someone else still waits for it. One the archive lacks fails:
    // get() throws std::runtime_error.
    registry::Pending<Handle> request(const std::string& name) { return cache.getAsync(name, executor); }

    // Waits, for a level that needs its textures before it starts. The textures for `names`,
    // in their order: those held are shared, those on their way are waited for, and the rest
    // come from one pass over the archive, each once. One the archive lacks comes back empty.
    std::vector<Handle> requestAll(const std::vector<std::string>& names) {
        return cache.getAll(names,
                            [this](const std::vector<std::string>& needed) { return readAll(needed); });
    }

    // How many textures are alive now: exact once no read or release is under way.
    int loaded() const { return cache.count(); }

    // How many times each texture was read, for those read at all.
    std::map<std::string, int> reads() const {
        const std::lock_guard<std::mutex> lock(counting);
        return readCounts;
    }

    // The names that each pass over the archive was asked for, pass by pass.
    std::vector<std::vector<std::string>> passes() const {
        const std::lock_guard<std::mutex> lock(counting);
        return passNames;
    }

private:
    // Opening the archive costs as much as a small texture: what a pass saves.
    static constexpr int openingCost = 32;

    static void spend(int size) { std::this_thread::sleep_for(std::chrono::microseconds(60 * size)); }

    // On a pool thread, for one texture.
    Handle read(const std::string& name) {
        const auto found = archive.find(name);
        if (found == archive.end()) throw std::runtime_error("no texture named " + name + " in the archive");
        spend(openingCost + found->second);
        return made(name, found->second);
    }

    // On the thread of requestAll, for the textures that nobody holds or is reading.
    std::vector<Handle> readAll(const std::vector<std::string>& names) {
        {
            const std::lock_guard<std::mutex> lock(counting);
            passNames.push_back(names);
        }
        int cost = openingCost;
        std::vector<Handle> textures;
        for (const std::string& name : names) {
            const auto found = archive.find(name);
            if (found == archive.end()) {
                textures.emplace_back();
                continue;
            }
            cost += found->second;
            textures.push_back(made(name, found->second));
        }
        spend(cost);
        return textures;
    }

    Handle made(const std::string& name, int size) {
        {
            const std::lock_guard<std::mutex> lock(counting);
            ++readCounts[name];
        }
        return boost::make_shared<Texture>(Texture{name, size});
    }

    const std::map<std::string, int> archive;
    Executor executor;
    // Reads run on several pool threads at once, and a pass on the caller's.
    mutable std::mutex counting;
    std::map<std::string, int> readCounts;
    std::vector<std::vector<std::string>> passNames;
    // Last, so that it ends first: its end waits for the reads under way, which use the rest.
    Cache cache;
};

}  // namespace assets

#endif  // EXAMPLES_TEXTURELOADER_HPP
