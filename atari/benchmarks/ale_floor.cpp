// The floor of tevrin/<Game>-v5's standard pipeline on one thread: one ALE
// emulator stepped from C++ with the same work a lane does per step (four
// frames, the last two grabbed in grayscale and max-pooled, the 84x84 area
// resize, the stack of four shifted), and nothing else: no batch, no Python.
// atari_throughput.py compiles it against the static ALE library of
// tevrin_atari's build folder and runs it beside the Python rows.
//
//   ale_floor ROM FRAMES  ->  prints frames per second
#include <ale_interface.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "area_resize.hpp"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROM FRAMES\n", argv[0]);
        return 2;
    }
    const long frames = std::atol(argv[2]);
    ale::Logger::setMode(ale::Logger::Error);
    ale::ALEInterface ale;
    ale.setFloat("repeat_action_probability", 0.25f);
    ale.setInt("max_num_frames_per_episode", 108000);
    ale.setInt("random_seed", 0);
    ale.loadROM(argv[1]);
    const ale::ActionVect actions = ale.getMinimalActionSet();
    const tevrin::atari::AreaResize resize(210, 160, 1, 84, 84);
    std::vector<float> scratch(resize.scratch_floats());
    std::vector<unsigned char> before(210 * 160), latest(210 * 160);
    std::vector<std::uint8_t> stack(4 * 84 * 84);
    std::uint64_t state = 12345;
    double total = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (long done = 0; done < frames; done += 4) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const ale::Action action = actions[(state >> 33) % actions.size()];
        for (int t = 0; t < 4; ++t) {
            total += ale.act(action, 1.0f);
            if (t == 2) {
                ale.getScreenGrayscale(before);
            } else if (t == 3) {
                ale.getScreenGrayscale(latest);
            }
        }
        for (std::size_t i = 0; i < latest.size(); ++i) {
            latest[i] = std::max(latest[i], before[i]);
        }
        std::memmove(stack.data(), stack.data() + 84 * 84, 3 * 84 * 84);
        resize.run(latest.data(), stack.data() + 3 * 84 * 84, scratch.data());
        if (ale.game_over(false)) {
            ale.reset_game();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The reward and a pixel are printed so that no work is optimised away.
    std::printf("%.1f %g %d\n", static_cast<double>(frames) / seconds, total, stack[3 * 84 * 84 + 42]);
    return 0;
}
