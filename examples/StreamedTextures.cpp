#include "StreamedTextures.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include <registry/Pending.hpp>
#include "Texture.hpp"
#include "TextureLoader.hpp"

namespace assets {

namespace {

using Handle = TextureLoader::Handle;

constexpr int poolThreads = 2;
constexpr std::chrono::milliseconds frameTime(5);
// Far more frames, and time, than the reads take: past them, what never comes is reported
// rather than waited for, so that a run that compares the output fails instead of hanging.
constexpr int frameLimit = 2000;
constexpr std::chrono::seconds drainLimit(10);

std::map<std::string, int> theArchive() {
    return {{"sky", 512},  {"grass", 256}, {"hero", 128}, {"splash", 1024},
            {"lava", 256}, {"rock", 128},  {"boss", 512}, {"ember", 64}};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += (all.empty() ? "" : ", ") + part;
    return all;
}

const char* yesOrNo(bool answer) {
    return answer ? "yes" : "no";
}

// What one screen shows: for each texture it wants, the texture once it has come, its
// request while it is on its way, or why it could not come.
class Scene {
public:
    explicit Scene(TextureLoader& textures) : loader(textures) {}

    // One frame, which never waits: asks for the textures in `wanted` not asked for yet, gives
    // up those no longer wanted, takes what has come, and draws the textures it has, a
    // placeholder for those that could not come. True once nothing wanted is on its way.
    bool drawFrame(const std::vector<std::string>& wanted, std::vector<std::string>& drawn) {
        for (auto sprite = sprites.begin(); sprite != sprites.end();) {
            if (std::find(wanted.begin(), wanted.end(), sprite->name) != wanted.end()) {
                ++sprite;
                continue;
            }
            // A read that has not started is then spared, the pool's time going to the rest.
            sprite->request.giveUp();
            sprite = sprites.erase(sprite);
        }
        for (const std::string& name : wanted)
            if (find(name) == sprites.end())
                sprites.push_back(Sprite{name, loader.request(name), Handle(), ""});
        drawn.clear();
        bool settled = true;
        for (Sprite& sprite : sprites) {
            if (sprite.request.valid()) {
                if (!sprite.request.ready()) {
                    settled = false;
                    continue;
                }
                // Ready: get() returns at once, with the texture or what its read threw.
                try {
                    sprite.texture = sprite.request.get();
                } catch (const std::exception& error) {
                    sprite.failure = error.what();
                }
            }
            drawn.push_back(sprite.texture ? describe(*sprite.texture) : "a placeholder for " + sprite.name);
        }
        return settled;
    }

    // The texture drawn for `name`, if it has come.
    Handle held(const std::string& name) const {
        const auto sprite = find(name);
        return sprite == sprites.end() ? Handle() : sprite->texture;
    }

    // Why each texture that could not come did not, in the order they were asked for.
    std::vector<std::string> failures() const {
        std::vector<std::string> reasons;
        for (const Sprite& sprite : sprites)
            if (!sprite.failure.empty()) reasons.push_back(sprite.name + ": " + sprite.failure);
        return reasons;
    }

private:
    struct Sprite {
        std::string name;
        registry::Pending<Handle> request;
        Handle texture;
        std::string failure;
    };

    std::vector<Sprite>::const_iterator find(const std::string& name) const {
        return std::find_if(sprites.begin(), sprites.end(),
                            [&name](const Sprite& sprite) { return sprite.name == name; });
    }

    TextureLoader& loader;
    std::vector<Sprite> sprites;
};

// What the title screen wants at each frame: the hero walks in at the second, and the player
// skips the intro, its splash with it, at the third.
constexpr int lastChange = 2;
std::vector<std::string> wantedAt(int frame) {
    if (frame == 0) return {"sky", "grass", "splash"};
    if (frame == 1) return {"sky", "grass", "splash", "hero", "signpost"};
    return {"sky", "grass", "hero", "signpost"};
}

// The title screen's frames until what it wants has come or failed. False if that never
// happens.
bool playTheTitleScreen(Scene& title) {
    std::vector<std::string> wanted;
    std::vector<std::string> drawn;
    for (int frame = 0; frame < frameLimit; ++frame) {
        std::vector<std::string> now = wantedAt(frame);
        if (now != wanted) {
            std::cout << "frame " << frame << " wants " << joined(now) << '\n';
            std::vector<std::string> dropped;
            for (const std::string& name : wanted)
                if (std::find(now.begin(), now.end(), name) == now.end()) dropped.push_back(name);
            if (!dropped.empty()) std::cout << "  and gives up " << joined(dropped) << '\n';
            wanted = std::move(now);
        }
        if (title.drawFrame(wanted, drawn) && frame >= lastChange) {
            std::cout << "the first frame with all it wants settled draws " << joined(drawn) << '\n';
            for (const std::string& reason : title.failures()) std::cout << "  " << reason << '\n';
            return true;
        }
        std::this_thread::sleep_for(frameTime);
    }
    std::cout << "the textures are still on their way after " << frameLimit << " frames\n";
    return false;
}

// Lets the pool run what it was given, and stops its threads; false if that takes longer
// than `limit`, and the pool is then stopped with its work unfinished.
bool drain(boost::asio::thread_pool& pool, std::chrono::seconds limit) {
    std::future<void> joining = std::async(std::launch::async, [&pool] { pool.join(); });
    const bool inTime = joining.wait_for(limit) == std::future_status::ready;
    if (!inTime) pool.stop();
    joining.get();
    return inTime;
}

}  // namespace

void showStreamedTextures() {
    std::cout << "== Textures read on a pool of " << poolThreads << " threads, frames drawn meanwhile\n";
    boost::asio::thread_pool pool(poolThreads);
    TextureLoader loader(theArchive(), pool.get_executor());
    Scene title(loader);
    if (!playTheTitleScreen(title)) return;

    std::cout << "== The next level's textures, in one batch\n";
    std::cout << "the title screen asks ahead for boss\n";
    registry::Pending<Handle> boss = loader.request("boss");
    const std::vector<std::string> level{"hero", "lava", "rock", "boss", "rock", "ember"};
    std::cout << "the level asks for " << joined(level) << " at once\n";
    const std::vector<Handle> textures = loader.requestAll(level);
    const std::vector<std::vector<std::string>> passes = loader.passes();
    std::cout << "passes over the archive: " << passes.size() << '\n';
    for (const std::vector<std::string>& pass : passes)
        std::cout << "  " << pass.size() << " textures: " << joined(pass) << '\n';
    std::vector<std::string> got;
    got.reserve(textures.size());
    for (const Handle& texture : textures) got.push_back(texture ? describe(*texture) : "nothing");
    std::cout << "the level has " << joined(got) << '\n';
    std::cout << "its hero is the title screen's: "
              << yesOrNo(textures[0] && textures[0] == title.held("hero")) << '\n';
    std::cout << "its two rocks are one texture: " << yesOrNo(textures[2] && textures[2] == textures[4])
              << '\n';
    std::cout << "its boss is the one asked for ahead: " << yesOrNo(textures[3] && textures[3] == boss.get())
              << '\n';

    // Until the pool is idle, a read that was given up after it started may still hold its
    // texture for a moment.
    std::cout << "the pool finishes its work\n";
    if (!drain(pool, drainLimit)) {
        std::cout << "the pool is still busy after " << drainLimit.count() << " s\n";
        return;
    }
    std::vector<std::string> readAgain;
    for (const auto& [name, times] : loader.reads())
        if (times > 1) readAgain.push_back(name);
    std::cout << "textures alive: " << loader.loaded()
              << ", read more than once: " << (readAgain.empty() ? "none" : joined(readAgain)) << '\n';
}

}  // namespace assets
