// AtariBatch: N Atari 2600 emulators (ALE's ALEInterface), one a lane, set
// up as ale-py's AtariEnv sets up its own and stepped together on the
// engine's thread pool. Every result lands in the batch's own arrays; the
// front end (tevrin_atari_gym) reads them through the buffer protocol.
#include "atari_batch.hpp"

#include "area_resize.hpp"

#include "binding/call_frame.hpp"
#include "binding/class_cache.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "engine/engine_array.hpp"
#include "engine/thread_pool.hpp"

#include <ale/ale_interface.hpp>
#include <ale/common/Log.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tevrin::atari {
namespace {

// Builds the Python type tevrin_atari.AtariBatch, whose constructor checks its arguments, loads
// one ALE emulator for each seed, and then allocates the result arrays. A step copies and checks
// the action indices with the GIL held, then releases it while the lanes are divided among
// threads, each lane writing its own row of the shared arrays. With the preprocessing on, a lane
// repeats inner steps, pools two frames, resizes them and pushes the result onto its stack;
// otherwise it copies ALE's raw screen or RAM. Methods that touch an emulator go through
// with_batch, whose in_use flag refuses a second caller while the GIL is released. A lane needs a
// reset before its first step, because that is what fills its observation and its count of lives.
enum class ObsType { rgb, grayscale, ram };

constexpr int screen_height_full = 210;
constexpr int screen_width_full = 160;

// What one lane owns. During a step a lane is handled by a single thread, so its emulator and
// buffers need no lock.
struct Lane {
    // Null until load_lane first runs for this lane. After that the same object is kept, and a
    // re-seed loads the ROM into it again.
    std::unique_ptr<ale::ALEInterface> ale;
    // Holds the screen ALE hands over before observe copies it into the lane's row; kept in the
    // lane so that its memory is reused from step to step.
    std::vector<unsigned char> screen;
    // The preprocessing's two frames (the last of a step's frames and the one
    // before it), its resize scratch and the lives it last saw.
    std::vector<unsigned char> latest;
    std::vector<unsigned char> before;
    // AreaResize::run writes its intermediate sums here. The resize object itself is shared by all
    // lanes and constant, so each lane needs its own scratch.
    std::vector<float> scratch;
    // The baseline for terminal_on_life_loss: a count below it ends the step. Both a reset with
    // the preprocessing and each inner step that checks lives bring it up to date.
    int lives_seen = 0;
};

// Gymnasium's AtariPreprocessing and FrameStackObservation, done in the lane.
struct Pipeline {
    // When false, the other members keep their defaults, resize is empty and the lanes'
    // preprocessing buffers stay empty, so nothing may call emit_frame.
    bool on = false;
    // Counts inner steps, not ALE frames. Each inner step emulates Batch::frameskip frames, so one
    // pipeline step covers up to frame_skip * frameskip of them: 4 * 1 = 4 for a frameskip of 1,
    // but 4 * 4 = 16 when both keep their default.
    int frame_skip = 4;
    int height = 84;
    int width = 84;
    bool grayscale = true;
    bool terminal_on_life_loss = false;
    int stack = 1;
    bool zero_padding = false;
    AreaResize resize;
    // Bytes of one full screen before the resize: 210 * 160 = 33600 in grayscale, three times
    // that, 100800, in RGB.
    std::size_t screen_bytes = 0;
    // Bytes of one resized frame, which is one slot of the stack: 84 * 84 = 7056 in grayscale.
    std::size_t frame_bytes = 0;
};

struct Batch {
    std::string rom_path;
    ObsType obs_type = ObsType::rgb;
    // ALE frames per inner step. Python can change it between calls through set_frameskip, unlike
    // the settings handed to ALE, which are fixed at construction.
    int frameskip = 4;
    float repeat_action_probability = 0.25f;
    int max_num_frames_per_episode = 108000;
    std::optional<int> mode;
    std::optional<int> difficulty;
    int threads = 1;
    Pipeline pipeline;
    std::vector<Lane> lanes;
    // Maps an action index from Python to ALE's action. Its order is what gives the indices their
    // meaning, and batch_step checks each moving lane's index against its size before it is used.
    std::vector<ale::Action> action_set;
    // The current step's action indices, one a lane, copied out of the caller's array so that the
    // threads read the batch's own memory once the GIL is released.
    std::vector<std::int64_t> taken;
    // The lanes a step moves: all but those a vector env resets instead.
    std::vector<unsigned char> stepping;
    // Bytes of one lane's row in observations. It is the raw screen or RAM size, or frame_bytes *
    // stack with the preprocessing: 7056 * 4 = 28224 for a stack of four 84x84 grayscale frames.
    Py_ssize_t obs_size = 0;
    Ref observations;
    Ref rewards;
    Ref terminated;
    Ref truncated;
    Ref lives;
    Ref episode_frame_number;
    Ref frame_number;
    // The first failure of a pass over the lanes, with its lane.
    std::mutex failure_lock;
    // Negative means no failure so far. batch_step sets it back to -1 before each pass, and the
    // text below counts only while this is not negative.
    std::ptrdiff_t failed_lane = -1;
    std::string failure;
};

struct AtariBatchObject {
    PyObject_HEAD
    Batch* batch;
    // Set while a call works on the batch. The GIL cannot play this part, because batch_step gives
    // it up while the emulators run.
    std::atomic<bool> in_use;
};

// The cast is unchecked: T must match the format make_arrays gave the array, such as double for
// "d", std::int64_t for "q" and bool for "?".
template <class T>
T* data_of(const Ref& array) noexcept
{
    return static_cast<T*>(engine::engine_array_data(array.get()));
}

void write_infos(Batch& batch, std::ptrdiff_t lane)
{
    ale::ALEInterface& ale = *batch.lanes[static_cast<std::size_t>(lane)].ale;
    data_of<std::int64_t>(batch.lives)[lane] = ale.lives();
    data_of<std::int64_t>(batch.episode_frame_number)[lane] = ale.getEpisodeFrameNumber();
    data_of<std::int64_t>(batch.frame_number)[lane] = ale.getFrameNumber();
}

// A lane's raw observation and infos, written into row `lane` of the arrays.
void observe(Batch& batch, std::ptrdiff_t lane)
{
    Lane& one = batch.lanes[static_cast<std::size_t>(lane)];
    // Rows lie end to end, so lanes on different threads write separate bytes. Lane 2 of a
    // grayscale batch starts at 2 * 33600 = 67200.
    unsigned char* row = data_of<unsigned char>(batch.observations) + lane * batch.obs_size;
    switch (batch.obs_type) {
    case ObsType::rgb:
        one.ale->getScreenRGB(one.screen);
        std::memcpy(row, one.screen.data(), static_cast<std::size_t>(batch.obs_size));
        break;
    case ObsType::grayscale:
        one.ale->getScreenGrayscale(one.screen);
        std::memcpy(row, one.screen.data(), static_cast<std::size_t>(batch.obs_size));
        break;
    case ObsType::ram: {
        const ale::ALERAM& ram = one.ale->getRAM();
        std::memcpy(row, ram.array(), static_cast<std::size_t>(batch.obs_size));
        break;
    }
    }
    write_infos(batch, lane);
}

// The color format follows the pipeline's own grayscale flag, not Batch::obs_type, because the
// resize was built for the channel count that flag chose.
void grab(const Batch& batch, Lane& one, std::vector<unsigned char>& into)
{
    if (batch.pipeline.grayscale) {
        one.ale->getScreenGrayscale(into);
    } else {
        one.ale->getScreenRGB(into);
    }
}

// AtariPreprocessing's _get_obs (the max of its two frames when it skips
// frames, kept in the first, then the resize) pushed onto the lane's stack
// (FrameStackObservation's queue, oldest first); a reset pads the stack.
void emit_frame(Batch& batch, std::ptrdiff_t lane, bool reset)
{
    const Pipeline& pipe = batch.pipeline;
    Lane& one = batch.lanes[static_cast<std::size_t>(lane)];
    // With a frame_skip of 1 pipeline_step fills just `latest`, so there is no second frame to
    // pool with.
    if (pipe.frame_skip > 1) {
        for (std::size_t i = 0; i < pipe.screen_bytes; ++i) {
            one.latest[i] = std::max(one.latest[i], one.before[i]);
        }
    }
    unsigned char* row = data_of<unsigned char>(batch.observations) + lane * batch.obs_size;
    // Offset of the newest slot, and also the size of all the slots before it. A stack of four
    // 7056-byte frames gives 21168; a stack of one gives 0, which makes the shift below move
    // nothing.
    const std::size_t older = static_cast<std::size_t>(pipe.stack - 1) * pipe.frame_bytes;
    if (!reset) {
        // Drops the oldest frame by moving the others one slot down. Source and destination
        // overlap once the stack holds more than two frames, so memcpy would not do. A reset skips
        // this, since it rewrites each slot anyway.
        std::memmove(row, row + pipe.frame_bytes, older);
    }
    // The resize has to come before the padding below, which copies this newest slot into the
    // older ones.
    pipe.resize.run(one.latest.data(), row + older, one.scratch.data());
    if (reset) {
        for (int k = 0; k + 1 < pipe.stack; ++k) {
            unsigned char* slot = row + static_cast<std::size_t>(k) * pipe.frame_bytes;
            if (pipe.zero_padding) {
                std::memset(slot, 0, pipe.frame_bytes);
            } else {
                std::memcpy(slot, row + older, pipe.frame_bytes);
            }
        }
    }
}

// One step of the inner v5 env: its frameskip of ALE frames.
double inner_step(const Batch& batch, ale::ALEInterface& ale, ale::Action action, bool& terminated, bool& truncated)
{
    double reward = 0.0;
    // The loop has no early exit: all frameskip frames are sent to ALE even when the game ends
    // among them, and the two flags are read once, after the last.
    for (int frame = 0; frame < batch.frameskip; ++frame) {
        reward += static_cast<double>(ale.act(action, 1.0f));
    }
    // Passing false leaves truncation out of the answer, so that reaching the frame limit shows up
    // in `truncated` and not as a termination.
    terminated = ale.game_over(false);
    truncated = ale.game_truncated();
    return reward;
}

// AtariPreprocessing's step over the inner env's steps.
void pipeline_step(Batch& batch, std::ptrdiff_t lane)
{
    const Pipeline& pipe = batch.pipeline;
    Lane& one = batch.lanes[static_cast<std::size_t>(lane)];
    ale::ALEInterface& ale = *one.ale;
    // The action is looked up once and held for all the inner steps. The index was checked by
    // batch_step.
    const ale::Action action = batch.action_set[static_cast<std::size_t>(batch.taken[lane])];
    double total = 0.0;
    bool terminated = false;
    bool truncated = false;
    for (int t = 0; t < pipe.frame_skip; ++t) {
        // Both flags are overwritten by each inner step, not accumulated; the break below is what
        // carries a true value out of the loop.
        total += inner_step(batch, ale, action, terminated, truncated);
        if (pipe.terminal_on_life_loss) {
            const int lives = ale.lives();
            // Going from 3 lives to 2 ends the step here although ALE's game goes on. The baseline
            // then becomes 2, so the same loss is not reported again by the next step. It moves up
            // as well when a life is gained.
            terminated = terminated || lives < one.lives_seen;
            one.lives_seen = lives;
        }
        // Leaves before the grabs, so a step that ends early keeps what the buffers already held.
        // With a frame_skip of 4, an end at t = 1 emits the previous step's pooled frame again,
        // and an end at t = 3 pools that frame with the one just grabbed at t = 2.
        if (terminated || truncated) {
            break;
        }
        // For a frame_skip of 4 this takes the screens after inner steps 2 and 3, counted from 0.
        // For 1 the first test compares with -1 and does not match, so just `latest` is filled, at
        // t = 0.
        if (t == pipe.frame_skip - 2) {
            grab(batch, one, one.before);
        } else if (t == pipe.frame_skip - 1) {
            grab(batch, one, one.latest);
        }
    }
    data_of<double>(batch.rewards)[lane] = total;
    data_of<bool>(batch.terminated)[lane] = terminated;
    data_of<bool>(batch.truncated)[lane] = truncated;
    emit_frame(batch, lane, false);
    write_infos(batch, lane);
}

// Several threads can fail in the same pass. The lock keeps the lane and its text together, and
// keeping the lowest lane makes the report independent of thread timing: if lane 5 fails first,
// then 2, then 3, lane 2 is the one reported.
void note_failure(Batch& batch, std::ptrdiff_t lane, const char* what)
{
    const std::lock_guard hold(batch.failure_lock);
    if (batch.failed_lane < 0 || lane < batch.failed_lane) {
        batch.failed_lane = lane;
        batch.failure = what;
    }
}

// Steps the lanes in [begin, end), either for the whole batch on the calling thread or as a block
// of the thread pool. An exception that left this noexcept function would end the process, so each
// lane catches its own, notes it, and the loop goes on with the next lane.
void step_lanes(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t) noexcept
{
    Batch& batch = *static_cast<Batch*>(context);
    double* rewards = data_of<double>(batch.rewards);
    bool* terminated = data_of<bool>(batch.terminated);
    bool* truncated = data_of<bool>(batch.truncated);
    for (std::ptrdiff_t lane = begin; lane < end; ++lane) {
        // A skipped lane keeps its observation, reward, flags and infos exactly as they were, so a
        // reset made before this step stays visible in the arrays.
        if (batch.stepping[static_cast<std::size_t>(lane)] == 0) {
            continue;
        }
        try {
            if (batch.pipeline.on) {
                pipeline_step(batch, lane);
                // pipeline_step has already written the lane's results; going on would emulate
                // further frames and overwrite them with a raw observation.
                continue;
            }
            ale::ALEInterface& ale = *batch.lanes[static_cast<std::size_t>(lane)].ale;
            const ale::Action action = batch.action_set[static_cast<std::size_t>(batch.taken[lane])];
            // AtariEnv's sum: a Python float, 0.0 plus each frame's integer reward.
            double reward = 0.0;
            for (int frame = 0; frame < batch.frameskip; ++frame) {
                reward += static_cast<double>(ale.act(action, 1.0f));
            }
            rewards[lane] = reward;
            terminated[lane] = ale.game_over(false);
            truncated[lane] = ale.game_truncated();
            observe(batch, lane);
        } catch (const std::exception& failure) {
            note_failure(batch, lane, failure.what());
        } catch (const char* what) {
            note_failure(batch, lane, what);
        } catch (...) {
            note_failure(batch, lane, "unknown failure");
        }
    }
}

[[nodiscard]] PyError ale_error(std::ptrdiff_t lane, const std::string& what)
{
    return make_error(PyExc_RuntimeError, "ALE failed in lane " + std::to_string(lane) + ": " + what);
}

// A lane's emulator made anew: ale-py's seed_game (the random_seed it was
// given) and load_game (the ROM, then mode and difficulty).
Status load_lane(Batch& batch, std::ptrdiff_t lane, int ale_seed)
{
    try {
        Lane& one = batch.lanes[static_cast<std::size_t>(lane)];
        // These two settings do not change during the batch's life, so they are given once, when
        // the emulator is made. They come before loadROM because ALE applies settings when a ROM
        // is loaded.
        if (!one.ale) {
            one.ale = std::make_unique<ale::ALEInterface>();
            one.ale->setFloat("repeat_action_probability", batch.repeat_action_probability);
            one.ale->setInt("max_num_frames_per_episode", batch.max_num_frames_per_episode);
        }
        // Must be set before loadROM, which is when ALE seeds its random generator; set
        // afterwards, it would have no effect until the next load.
        one.ale->setInt("random_seed", ale_seed);
        one.ale->loadROM(batch.rom_path);
        // The modes on offer depend on the game, so they can be asked for only after the ROM is
        // loaded. Loading starts from the game's defaults, which is why a chosen mode and
        // difficulty are applied again at each load.
        if (batch.mode) {
            const ale::ModeVect modes = one.ale->getAvailableModes();
            if (std::find(modes.begin(), modes.end(), static_cast<ale::game_mode_t>(*batch.mode)) == modes.end()) {
                std::string text = "Invalid game mode " + std::to_string(*batch.mode) + "; available modes:";
                for (auto m : modes) {
                    text += " " + std::to_string(m);
                }
                return make_error(PyExc_ValueError, text);
            }
            one.ale->setMode(static_cast<ale::game_mode_t>(*batch.mode));
        }
        if (batch.difficulty) {
            const ale::DifficultyVect levels = one.ale->getAvailableDifficulties();
            if (std::find(levels.begin(), levels.end(), static_cast<ale::difficulty_t>(*batch.difficulty)) ==
                levels.end()) {
                std::string text =
                    "Invalid game difficulty " + std::to_string(*batch.difficulty) + "; available difficulties:";
                for (auto d : levels) {
                    text += " " + std::to_string(d);
                }
                return make_error(PyExc_ValueError, text);
            }
            one.ale->setDifficulty(static_cast<ale::difficulty_t>(*batch.difficulty));
        }
        return ok;
    } catch (const std::exception& failure) {
        return ale_error(lane, failure.what());
    } catch (const char* what) {
        // Stella's own failures (a state it cannot read) are thrown as text.
        return ale_error(lane, what);
    }
}

// The documented message of a batch that is in use on another thread.
[[nodiscard]] PyError already_borrowed() { return make_error(PyExc_RuntimeError, "Already borrowed"); }

// Claims the batch for one call and gives it back on every way out, exceptions included. It tries
// once and does not wait: a caller that waited with the GIL held would block the running step,
// which needs the GIL back to finish.
class ExclusiveUse {
public:
    explicit ExclusiveUse(AtariBatchObject* self) noexcept : self_(self)
    {
        bool expected = false;
        // The compare and the change are one atomic operation, so of two threads that both see
        // false just one gets the batch.
        held_ = self->in_use.compare_exchange_strong(expected, true);
    }
    ~ExclusiveUse()
    {
        // A failed claim must not clear the flag, as it belongs to the call that is still running.
        if (held_) {
            self_->in_use.store(false);
        }
    }
    // A copy would clear the flag at its own end while the first holder was still at work.
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    [[nodiscard]] bool held() const noexcept { return held_; }

private:
    AtariBatchObject* self_;
    bool held_ = false;
};

// Reads an argument that may be left out: a missing value and None both give an empty optional,
// which load_lane takes as keeping the game's default.
Result<std::optional<int>> optional_int(PyObject* value, const char* name)
{
    if (value == nullptr || value == Py_None) {
        return std::optional<int>{};
    }
    const long number = PyLong_AsLong(value);
    // -1 is both PyLong_AsLong's error value and a legal int, so the pending exception decides. A
    // real -1 goes on to the range check and gets its message.
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return make_error(PyExc_TypeError, std::string(name) + " must be an int or None");
    }
    if (number < 0 || number > 255) {
        return make_error(PyExc_ValueError, std::string(name) + " must be in [0, 255], got " + std::to_string(number));
    }
    return std::optional<int>{static_cast<int>(number)};
}

// Allocates the result arrays, one row a lane. obs_size must be final by now, since it sets the
// width of the observations. On a failure the arrays already made stay in the batch and are
// released with it; None stands for success.
Result<Ref> make_arrays(Batch& batch, Py_ssize_t count)
{
    struct Want {
        Ref* slot;
        const char* format;
        Py_ssize_t itemsize;
        Py_ssize_t columns;
    };
    // Formats and item sizes must agree with the types data_of is called with, because those casts
    // are not checked.
    const Want wants[] = {
        {&batch.observations, "B", 1, batch.obs_size},
        {&batch.rewards, "d", 8, 1},
        {&batch.terminated, "?", 1, 1},
        {&batch.truncated, "?", 1, 1},
        {&batch.lives, "q", 8, 1},
        {&batch.episode_frame_number, "q", 8, 1},
        {&batch.frame_number, "q", 8, 1},
    };
    for (const Want& want : wants) {
        Result<Ref> array = engine::make_engine_array(want.format, want.itemsize, count, want.columns, true);
        if (!array) {
            return std::move(array).error();
        }
        *want.slot = std::move(array).value();
    }
    return Ref::borrow(Py_None);
}

// Checks the plain arguments first and loads emulators last, so a bad call fails before the costly
// part. The batch is owned by a unique_ptr until the Python object exists, so any earlier return
// also frees the emulators and arrays made so far.
PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded_call([&]() -> Result<Ref> {
        static const char* keywords[] = {"rom_path",
                                         "seeds",
                                         "obs_type",
                                         "frameskip",
                                         "repeat_action_probability",
                                         "max_num_frames_per_episode",
                                         "full_action_space",
                                         "mode",
                                         "difficulty",
                                         "threads",
                                         "pipeline",
                                         "frame_skip",
                                         "screen_height",
                                         "screen_width",
                                         "grayscale",
                                         "terminal_on_life_loss",
                                         "stack_size",
                                         "zero_padding",
                                         nullptr};
        const char* rom_path = nullptr;
        PyObject* seeds = nullptr;
        const char* obs_type = "rgb";
        int frameskip = 4;
        double repeat_action_probability = 0.25;
        int max_frames = 108000;
        int full_action_space = 0;
        PyObject* mode = nullptr;
        PyObject* difficulty = nullptr;
        int threads = 0;
        int pipeline = 0;
        int frame_skip = 4;
        int screen_height = 84;
        int screen_width = 84;
        int grayscale = 1;
        int terminal_on_life_loss = 0;
        int stack_size = 1;
        int zero_padding = 0;
        // The "$" makes everything after the seeds keyword-only. The "p" and "i" formats write a
        // whole int, which is why the flags above are ints and not bools. The order of letters,
        // keywords and addresses has to stay the same.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|$sidipOOipiiippip:AtariBatch", const_cast<char**>(keywords),
                                         &rom_path, &seeds, &obs_type, &frameskip, &repeat_action_probability,
                                         &max_frames, &full_action_space, &mode, &difficulty, &threads, &pipeline,
                                         &frame_skip, &screen_height, &screen_width, &grayscale, &terminal_on_life_loss,
                                         &stack_size, &zero_padding)) {
            return reported_error();
        }
        if (pipeline != 0) {
            if (frame_skip <= 0 || stack_size <= 0) {
                return make_error(PyExc_ValueError, "frame_skip and stack_size must be positive");
            }
            // The defaults give scales of 210 / 84 = 2.5 and 160 / 84, about 1.905, and pass.
            // 105x80 is refused because both scales are exactly 2, while 105x84 passes since one
            // of its scales is not whole.
            if (!AreaResize::supported(screen_height_full, screen_width_full, screen_height, screen_width)) {
                return make_error(PyExc_NotImplementedError,
                                  "the native preprocessing resizes only by shrinking 210x160 by a scale that is "
                                  "not a whole number in both directions (84x84 is); got " +
                                      std::to_string(screen_height) + "x" + std::to_string(screen_width));
            }
        }
        const std::string_view kind(obs_type);
        ObsType obs = ObsType::rgb;
        if (kind == "rgb") {
            obs = ObsType::rgb;
        } else if (kind == "grayscale") {
            obs = ObsType::grayscale;
        } else if (kind == "ram") {
            obs = ObsType::ram;
        } else {
            return make_error(PyExc_ValueError, std::string("Invalid observation type: ") + obs_type +
                                                    ". Expecting: rgb, grayscale, ram.");
        }
        if (frameskip <= 0) {
            return make_error(PyExc_ValueError,
                              "Invalid frameskip of " + std::to_string(frameskip) + ", frameskip must be positive.");
        }
        // Written as a negated range so that NaN is refused too: every comparison with NaN is
        // false, so testing for below 0 or above 1 would let it through.
        if (!(repeat_action_probability >= 0.0 && repeat_action_probability <= 1.0)) {
            return make_error(PyExc_ValueError, "repeat_action_probability must be in [0, 1]");
        }
        if (max_frames < 0) {
            return make_error(PyExc_ValueError, "max_num_frames_per_episode must be non-negative");
        }
        Result<std::optional<int>> game_mode = optional_int(mode, "mode");
        if (!game_mode) {
            return std::move(game_mode).error();
        }
        Result<std::optional<int>> game_difficulty = optional_int(difficulty, "difficulty");
        if (!game_difficulty) {
            return std::move(game_difficulty).error();
        }
        // Copying into a new list accepts any iterable of seeds and keeps the items alive while
        // they are read. Its length alone decides the number of lanes.
        Ref seed_list = Ref::steal(PySequence_List(seeds));
        if (!seed_list) {
            return reported_error();
        }
        const Py_ssize_t count = PyList_GET_SIZE(seed_list.get());
        if (count < 1) {
            return make_error(PyExc_ValueError, "AtariBatch needs at least one lane (one seed a lane)");
        }
        std::vector<int> lane_seeds;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const long long seed = PyLong_AsLongLong(PyList_GET_ITEM(seed_list.get(), i));
            if (seed == -1 && PyErr_Occurred()) {
                return reported_error();
            }
            // The range is checked on the 64-bit value, before the narrowing to int, so 2147483648
            // is refused instead of wrapping to a negative seed.
            if (seed < INT32_MIN || seed > INT32_MAX) {
                return make_error(PyExc_ValueError, "an ALE seed is an int32");
            }
            lane_seeds.push_back(static_cast<int>(seed));
        }
        // With an error_code argument the test reports trouble by returning false instead of
        // throwing, so a path that cannot be examined ends in the same FileNotFoundError.
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(rom_path, ignored)) {
            return make_error(PyExc_FileNotFoundError,
                              std::string("ROM file ") + rom_path +
                                  " not found; the ROMs come with ale-py (pip install ale-py==0.12.1)");
        }
        if (!ale::ALEInterface::isSupportedROM(rom_path)) {
            return make_error(PyExc_ValueError, std::string("ROM file ") + rom_path +
                                                    " is not one ALE supports (its MD5 is not in ALE's list)");
        }
        ale::Logger::setMode(ale::Logger::Error);

        auto batch = std::make_unique<Batch>();
        batch->rom_path = rom_path;
        batch->obs_type = obs;
        batch->frameskip = frameskip;
        batch->repeat_action_probability = static_cast<float>(repeat_action_probability);
        batch->max_num_frames_per_episode = max_frames;
        batch->mode = game_mode.value();
        batch->difficulty = game_difficulty.value();
        const int cores = engine::usable_cores();
        // More threads than lanes would have nothing to do. A request of 0 or less means the
        // usable cores: with 8 cores and 4 lanes that gives 4, and the outer max keeps at least
        // one.
        batch->threads = std::max(1, std::min(threads > 0 ? threads : cores, static_cast<int>(count)));
        batch->lanes.resize(static_cast<std::size_t>(count));
        batch->taken.resize(static_cast<std::size_t>(count));
        // Sized here once for all lanes; batch_step rewrites the marks at each call.
        batch->stepping.assign(static_cast<std::size_t>(count), 1);
        for (Py_ssize_t lane = 0; lane < count; ++lane) {
            Status loaded = load_lane(*batch, lane, lane_seeds[static_cast<std::size_t>(lane)]);
            if (!loaded) {
                return std::move(loaded).error();
            }
        }
        // Lane 0 answers for the whole batch, which holds because all lanes load the same ROM with
        // the same mode and difficulty.
        ale::ALEInterface& first = *batch->lanes[0].ale;
        try {
            batch->action_set = full_action_space ? first.getLegalActionSet() : first.getMinimalActionSet();
            // The raw row size: the RAM's own length, 210 * 160 * 3 = 100800 for RGB or 33600 for
            // grayscale. The preprocessing replaces it below.
            batch->obs_size = obs == ObsType::ram   ? static_cast<Py_ssize_t>(first.getRAM().size())
                              : obs == ObsType::rgb ? screen_height_full * screen_width_full * 3
                                                    : screen_height_full * screen_width_full;
        } catch (const std::exception& failure) {
            return ale_error(0, failure.what());
        } catch (const char* what) {
            // Stella's own failures (a state it cannot read) are thrown as text.
            return ale_error(0, what);
        }
        if (pipeline != 0) {
            Pipeline& pipe = batch->pipeline;
            pipe.on = true;
            pipe.frame_skip = frame_skip;
            pipe.height = screen_height;
            pipe.width = screen_width;
            pipe.grayscale = grayscale != 0;
            pipe.terminal_on_life_loss = terminal_on_life_loss != 0;
            pipe.stack = stack_size;
            pipe.zero_padding = zero_padding != 0;
            const int channels = pipe.grayscale ? 1 : 3;
            // The weight tables are computed once here and then just read, so all lanes share them
            // from any thread.
            pipe.resize = AreaResize(screen_height_full, screen_width_full, channels, screen_height, screen_width);
            pipe.screen_bytes = static_cast<std::size_t>(screen_height_full * screen_width_full * channels);
            pipe.frame_bytes = static_cast<std::size_t>(screen_height * screen_width * channels);
            batch->obs_size = static_cast<Py_ssize_t>(pipe.frame_bytes) * stack_size;
            for (Lane& one : batch->lanes) {
                one.latest.assign(pipe.screen_bytes, 0);
                one.before.assign(pipe.screen_bytes, 0);
                // For 210x160 grayscale to 84x84 this is (210 + 1) * 84 + 4 * 160 = 18364 floats a
                // lane. Allocating now means run, which is noexcept, has no memory to request
                // during a step.
                one.scratch.assign(pipe.resize.scratch_floats(), 0.0f);
            }
        }
        Result<Ref> arrays = make_arrays(*batch, count);
        if (!arrays) {
            return std::move(arrays).error();
        }
        Ref self = Ref::steal(python_call(type->tp_alloc, type, 0));
        if (!self) {
            return reported_error();
        }
        auto* record = reinterpret_cast<AtariBatchObject*>(self.get());
        // Ownership passes to the Python object only now that its allocation has succeeded; from
        // here batch_dealloc deletes the batch.
        record->batch = batch.release();
        record->in_use.store(false);
        return self;
    });
}

// An instance of a heap type holds a reference to its type. The type is read before the instance
// is freed and let go last, since tp_free is reached through it.
void batch_dealloc(PyObject* self)
{
    auto* record = reinterpret_cast<AtariBatchObject*>(self);
    delete record->batch;
    record->batch = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Turns a Python argument into a lane index. An integer too large for Py_ssize_t raises IndexError
// like any other lane out of range, and negative indices do not count from the end: -1 is refused.
Result<Py_ssize_t> lane_argument(Batch& batch, PyObject* value)
{
    const Py_ssize_t lane = PyNumber_AsSsize_t(value, PyExc_IndexError);
    if (lane == -1 && PyErr_Occurred()) {
        return reported_error();
    }
    if (lane < 0 || lane >= static_cast<Py_ssize_t>(batch.lanes.size())) {
        return make_error(PyExc_IndexError, "lane " + std::to_string(lane) + " out of range for a batch of " +
                                                std::to_string(batch.lanes.size()));
    }
    return lane;
}

// Runs body on the batch under an ExclusiveUse claim that lasts until body has returned, including
// any stretch in which body has released the GIL. A caller that finds the batch taken gets the
// "Already borrowed" error at once.
template <class Body>
PyObject* with_batch(PyObject* self, Body&& body)
{
    return guarded_call([&]() -> Result<Ref> {
        auto* record = reinterpret_cast<AtariBatchObject*>(self);
        ExclusiveUse use(record);
        if (!use.held()) {
            return already_borrowed();
        }
        return body(*record->batch);
    });
}

// seed(lane, ale_seed): ale-py's seed_game and load_game on one lane.
PyObject* batch_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        if (nargs != 2) {
            return make_error(PyExc_TypeError, "seed() takes a lane and an ALE seed");
        }
        Result<Py_ssize_t> lane = lane_argument(batch, args[0]);
        if (!lane) {
            return std::move(lane).error();
        }
        const long long seed = PyLong_AsLongLong(args[1]);
        if (seed == -1 && PyErr_Occurred()) {
            return reported_error();
        }
        if (seed < INT32_MIN || seed > INT32_MAX) {
            return make_error(PyExc_ValueError, "an ALE seed is an int32");
        }
        // Loads the emulator again but writes none of the arrays: the lane's row and lives_seen
        // still describe the old game until the lane is reset.
        Status loaded = load_lane(batch, lane.value(), static_cast<int>(seed));
        if (!loaded) {
            return std::move(loaded).error();
        }
        return Ref::borrow(Py_None);
    });
}

// reset(lane, noops=0, reseed=None) -> bool: reset_game, then the lane's
// observation and infos. With the preprocessing, AtariPreprocessing's reset:
// `noops` steps of action 0, and a game that ends among them reset again,
// re-seeded with `reseed` (the ALE seed of the reset's own seed) when it is
// given; the answer says whether that happened.
PyObject* batch_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        if (nargs < 1 || nargs > 3) {
            return make_error(PyExc_TypeError, "reset() takes a lane, a count of no-ops and an ALE seed or None");
        }
        Result<Py_ssize_t> lane = lane_argument(batch, args[0]);
        if (!lane) {
            return std::move(lane).error();
        }
        long noops = 0;
        if (nargs >= 2) {
            noops = PyLong_AsLong(args[1]);
            if (noops == -1 && PyErr_Occurred()) {
                return reported_error();
            }
            // No-ops belong to the preprocessing's reset, so a positive count without it is an
            // error and not silently ignored; zero is accepted in both modes.
            if (noops < 0 || (noops > 0 && !batch.pipeline.on)) {
                return make_error(PyExc_ValueError, "no-ops are a non-negative count, taken with the preprocessing");
            }
        }
        std::optional<int> reseed;
        if (nargs == 3 && args[2] != Py_None) {
            const long long seed = PyLong_AsLongLong(args[2]);
            if (seed == -1 && PyErr_Occurred()) {
                return reported_error();
            }
            if (seed < INT32_MIN || seed > INT32_MAX) {
                return make_error(PyExc_ValueError, "an ALE seed is an int32");
            }
            reseed = static_cast<int>(seed);
        }
        const std::ptrdiff_t index = lane.value();
        bool reseeded = false;
        try {
            Lane& one = batch.lanes[static_cast<std::size_t>(index)];
            // A reset leaves the lane's rewards, terminated and truncated entries as the last step
            // wrote them; only the observation and the infos are renewed.
            one.ale->reset_game();
            if (!batch.pipeline.on) {
                observe(batch, index);
                return Ref::borrow(Py_False);
            }
            const ale::Action noop = batch.action_set[0];
            // Each no-op is one inner step, so it takes frameskip ALE frames and is not multiplied
            // by frame_skip: 30 no-ops at a frameskip of 4 are 120 frames. Their rewards are
            // dropped.
            for (long i = 0; i < noops; ++i) {
                bool terminated = false;
                bool truncated = false;
                (void)inner_step(batch, *one.ale, noop, terminated, truncated);
                if (terminated || truncated) {
                    if (reseed) {
                        // load_lane keeps the lane and its emulator object, so the reference `one`
                        // stays valid. The no-ops that remain are then played in the new game, and
                        // an end among them reloads with the same seed again.
                        Status loaded = load_lane(batch, index, *reseed);
                        if (!loaded) {
                            return std::move(loaded).error();
                        }
                        reseeded = true;
                    }
                    one.ale->reset_game();
                }
            }
            // Takes the new game's lives as the baseline. A count left from the last episode could
            // report a life loss at the first step, or hide a real one.
            one.lives_seen = one.ale->lives();
            grab(batch, one, one.latest);
            // emit_frame takes the maximum of the two buffers. With this one all zero, the result
            // is the fresh screen alone, with nothing left from the last episode.
            std::fill(one.before.begin(), one.before.end(), static_cast<unsigned char>(0));
            emit_frame(batch, index, true);
            write_infos(batch, index);
        } catch (const std::exception& failure) {
            return ale_error(index, failure.what());
        } catch (const char* what) {
            // Stella's own failures (a state it cannot read) are thrown as text.
            return ale_error(index, what);
        }
        return Ref::borrow(reseeded ? Py_True : Py_False);
    });
}

// resize_area(frame, height, width, channels, out_height, out_width) -> bytes:
// the pipeline's resize on its own, for checking it against cv2.resize.
PyObject* batch_resize_area(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    return guarded_call([&]() -> Result<Ref> {
        if (nargs != 6) {
            return make_error(PyExc_TypeError, "resize_area(frame, height, width, channels, out_height, out_width)");
        }
        long sizes[5];
        for (int i = 0; i < 5; ++i) {
            sizes[i] = PyLong_AsLong(args[i + 1]);
            if (sizes[i] == -1 && PyErr_Occurred()) {
                return reported_error();
            }
            // The upper bound of 16384 also keeps the products below within 64 bits: 16384 * 16384
            // * 3 is 805306368 bytes at most.
            if (sizes[i] <= 0 || sizes[i] > 1 << 14) {
                return make_error(PyExc_ValueError, "sizes must be positive");
            }
        }
        const int height = static_cast<int>(sizes[0]);
        const int width = static_cast<int>(sizes[1]);
        const int channels = static_cast<int>(sizes[2]);
        const int out_height = static_cast<int>(sizes[3]);
        const int out_width = static_cast<int>(sizes[4]);
        if (channels != 1 && channels != 3) {
            return make_error(PyExc_ValueError, "channels must be 1 or 3");
        }
        // AreaResize's constructor does not check its sizes, so this test has to come before one
        // is built.
        if (!AreaResize::supported(height, width, out_height, out_width)) {
            return make_error(PyExc_NotImplementedError,
                              "only a shrink by a scale that is not whole in both directions");
        }
        Py_buffer view;
        if (PyObject_GetBuffer(args[0], &view, PyBUF_C_CONTIGUOUS) != 0) {
            return reported_error();
        }
        const auto needed = static_cast<Py_ssize_t>(height) * width * channels;
        // run reads height * width * channels bytes with no check of its own, so the length must
        // match exactly. The shape and item type of the buffer are not looked at, just its bytes.
        if (view.len != needed) {
            PyBuffer_Release(&view);
            return make_error(PyExc_ValueError, "frame must hold height * width * channels bytes");
        }
        const AreaResize resize(height, width, channels, out_height, out_width);
        std::vector<float> scratch(resize.scratch_floats());
        std::vector<std::uint8_t> out(static_cast<std::size_t>(out_height) * out_width * channels);
        resize.run(static_cast<const std::uint8_t*>(view.buf), out.data(), scratch.data());
        PyBuffer_Release(&view);
        Ref bytes = Ref::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size())));
        if (!bytes) {
            return reported_error();
        }
        return bytes;
    });
}

// step(actions, moving=None): one int64 action index a lane, C-contiguous;
// `moving`, one bool a lane, leaves the lanes it marks false untouched (their
// actions unread).
PyObject* batch_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        if (nargs < 1 || nargs > 2) {
            return make_error(PyExc_TypeError, "step() takes the actions and, optionally, the lanes that move");
        }
        PyObject* arg = args[0];
        const auto lanes = static_cast<Py_ssize_t>(batch.lanes.size());
        if (nargs == 2 && args[1] != Py_None) {
            Py_buffer moving;
            if (PyObject_GetBuffer(args[1], &moving, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
                return reported_error();
            }
            // The mask has to be one-dimensional, one item a lane, with the format "?", which is
            // NumPy's bool. An array of int8 has the same item size but is refused.
            const bool mask_fits = moving.ndim == 1 && moving.shape[0] == lanes && moving.itemsize == 1 &&
                                   moving.format != nullptr && std::strcmp(moving.format, "?") == 0;
            if (mask_fits) {
                const auto* marks = static_cast<const unsigned char*>(moving.buf);
                for (Py_ssize_t lane = 0; lane < lanes; ++lane) {
                    // Marks are stored as 0 or 1 in the batch's own vector, so the caller's buffer
                    // can be released before the threads start.
                    batch.stepping[static_cast<std::size_t>(lane)] = marks[lane] != 0 ? 1 : 0;
                }
            }
            PyBuffer_Release(&moving);
            if (!mask_fits) {
                return make_error(PyExc_ValueError, "the lanes that move are a C-contiguous bool array of shape (" +
                                                        std::to_string(lanes) + ",)");
            }
        } else {
            // Without a mask the marks of an earlier masked step must be cleared, or its resting
            // lanes would be skipped again.
            std::fill(batch.stepping.begin(), batch.stepping.end(), static_cast<unsigned char>(1));
        }
        Py_buffer view;
        if (PyObject_GetBuffer(arg, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
            return reported_error();
        }
        const auto count = static_cast<Py_ssize_t>(batch.lanes.size());
        // The item size is tested along with the format because "l" is a C long, which has 4 bytes
        // on some platforms and 8 on others; just the 8-byte form fits the copy into `taken`.
        const bool fits = view.ndim == 1 && view.shape[0] == count && view.itemsize == 8 && view.format != nullptr &&
                          (std::strcmp(view.format, "q") == 0 || std::strcmp(view.format, "l") == 0 ||
                           std::strcmp(view.format, "<q") == 0 || std::strcmp(view.format, "<l") == 0);
        if (fits) {
            std::memcpy(batch.taken.data(), view.buf, static_cast<std::size_t>(count) * 8);
        }
        PyBuffer_Release(&view);
        if (!fits) {
            return make_error(PyExc_ValueError,
                              "actions must be a C-contiguous int64 array of shape (" + std::to_string(count) + ",)");
        }
        const auto actions = static_cast<std::int64_t>(batch.action_set.size());
        // All indices are checked before any emulator moves, so a bad one leaves every lane where
        // it was. Lanes that do not move may hold any value. With 18 actions the accepted range is
        // 0 to 17.
        for (Py_ssize_t lane = 0; lane < count; ++lane) {
            const std::int64_t action = batch.taken[static_cast<std::size_t>(lane)];
            if (batch.stepping[static_cast<std::size_t>(lane)] != 0 && (action < 0 || action >= actions)) {
                return make_error(PyExc_ValueError, "action " + std::to_string(action) + " of lane " +
                                                        std::to_string(lane) + " is not in the action set (0 to " +
                                                        std::to_string(actions - 1) + ")");
            }
        }
        // Clears the failure of an earlier step, which would otherwise be reported again after a
        // pass that went well.
        batch.failed_lane = -1;
        const int chunks = batch.threads;
        // From here to the matching macro the GIL is released, so the code between must not touch
        // Python objects; it works on the arrays' memory and the batch's own fields. A single
        // thread runs the lanes directly, without the pool.
        Py_BEGIN_ALLOW_THREADS if (chunks <= 1) { step_lanes(&batch, 0, count, 0); }
        else
        {
            // A lane's step is hundreds of microseconds of emulation: lanes
            // are handed out one at a time, so no thread waits on another's.
            engine::run_blocks(count, 1, chunks, engine::BlockWork{step_lanes, &batch}, false);
        }
        // The error is made after the macro has taken the GIL back, as raising a Python exception
        // needs it. One failing lane does not undo the others: they have moved and their rows are
        // written.
        Py_END_ALLOW_THREADS if (batch.failed_lane >= 0) { return ale_error(batch.failed_lane, batch.failure); }
        return Ref::borrow(Py_None);
    });
}

// screen_rgb(lane) -> bytes: the lane's screen as ale-py's render gives it.
PyObject* batch_screen_rgb(PyObject* self, PyObject* arg)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        Result<Py_ssize_t> lane = lane_argument(batch, arg);
        if (!lane) {
            return std::move(lane).error();
        }
        // A local buffer leaves the lane's own screen and frame buffers alone. The result is the
        // full-size RGB screen whatever observation type or preprocessing the batch uses.
        std::vector<unsigned char> screen;
        try {
            batch.lanes[static_cast<std::size_t>(lane.value())].ale->getScreenRGB(screen);
        } catch (const std::exception& failure) {
            return ale_error(lane.value(), failure.what());
        } catch (const char* what) {
            // Stella's own failures (a state it cannot read) are thrown as text.
            return ale_error(lane.value(), what);
        }
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(screen.data()),
                                                         static_cast<Py_ssize_t>(screen.size())));
        if (!bytes) {
            return reported_error();
        }
        return bytes;
    });
}

// clone_state(lane) -> bytes: ALE's cloneState, serialised.
PyObject* batch_clone_state(PyObject* self, PyObject* arg)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        Result<Py_ssize_t> lane = lane_argument(batch, arg);
        if (!lane) {
            return std::move(lane).error();
        }
        std::string state;
        try {
            // The argument true includes the random generator, so a restored lane repeats the same
            // sticky actions from that point on.
            state = batch.lanes[static_cast<std::size_t>(lane.value())].ale->cloneState(true).serialize();
        } catch (const std::exception& failure) {
            return ale_error(lane.value(), failure.what());
        } catch (const char* what) {
            // Stella's own failures (a state it cannot read) are thrown as text.
            return ale_error(lane.value(), what);
        }
        // The length is passed explicitly because a serialised state is binary and can contain
        // zero bytes.
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(state.data(), static_cast<Py_ssize_t>(state.size())));
        if (!bytes) {
            return reported_error();
        }
        return bytes;
    });
}

// restore_state(lane, bytes): ALE's restoreState of what clone_state gave.
PyObject* batch_restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return with_batch(self, [&](Batch& batch) -> Result<Ref> {
        if (nargs != 2 || !PyBytes_Check(args[1])) {
            return make_error(PyExc_TypeError, "restore_state() takes a lane and the bytes of clone_state()");
        }
        Result<Py_ssize_t> lane = lane_argument(batch, args[0]);
        if (!lane) {
            return std::move(lane).error();
        }
        try {
            // Built from pointer and length, so zero bytes inside the state do not cut it short.
            // The parsing that follows stays within the try, where bytes ALE cannot read turn into
            // a Python error.
            const std::string serialized(PyBytes_AS_STRING(args[1]),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(args[1])));
            const ale::ALEState state(serialized);
            ale::ALEInterface& ale = *batch.lanes[static_cast<std::size_t>(lane.value())].ale;
            ale.restoreState(state);
            observe(batch, lane.value());
        } catch (const std::exception& failure) {
            return ale_error(lane.value(), failure.what());
        } catch (const char* what) {
            // Stella's own failures (a state it cannot read) are thrown as text.
            return ale_error(lane.value(), what);
        }
        return Ref::borrow(Py_None);
    });
}

// One getter for all seven arrays; `which` is the index that batch_getset stores in the closure
// pointer. It returns the batch's own array and not a copy, so a later step or reset changes what
// the caller is holding.
PyObject* get_array(PyObject* self, void* which)
{
    auto* record = reinterpret_cast<AtariBatchObject*>(self);
    Batch& batch = *record->batch;
    // The order must match the numbers 0 to 6 in batch_getset, or a property would return another
    // property's array.
    Ref* arrays[] = {&batch.observations,         &batch.rewards,     &batch.terminated, &batch.truncated, &batch.lives,
                     &batch.episode_frame_number, &batch.frame_number};
    PyObject* array = arrays[reinterpret_cast<std::intptr_t>(which)]->get();
    Py_INCREF(array);
    return array;
}

PyObject* get_action_set(PyObject* self, void*)
{
    return guarded_call([&]() -> Result<Ref> {
        Batch& batch = *reinterpret_cast<AtariBatchObject*>(self)->batch;
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(batch.action_set.size())));
        if (!tuple) {
            return reported_error();
        }
        for (std::size_t i = 0; i < batch.action_set.size(); ++i) {
            PyObject* item = PyLong_FromLong(static_cast<long>(batch.action_set[i]));
            if (item == nullptr) {
                // Returning here is possible with the tuple half filled, since releasing a tuple
                // skips its empty slots.
                return reported_error();
            }
            // Takes over the reference to item, so there is no decrement after it.
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
        }
        return tuple;
    });
}

PyObject* get_num_envs(PyObject* self, void*)
{
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(reinterpret_cast<AtariBatchObject*>(self)->batch->lanes.size()));
}

PyObject* get_threads(PyObject* self, void*)
{
    return PyLong_FromLong(reinterpret_cast<AtariBatchObject*>(self)->batch->threads);
}

PyObject* get_ram_size(PyObject* self, void*)
{
    Batch& batch = *reinterpret_cast<AtariBatchObject*>(self)->batch;
    return PyLong_FromSize_t(batch.lanes[0].ale->getRAM().size());
}

PyObject* get_frameskip(PyObject* self, void*)
{
    return PyLong_FromLong(reinterpret_cast<AtariBatchObject*>(self)->batch->frameskip);
}

int set_frameskip(PyObject* self, PyObject* value, void*)
{
    auto* record = reinterpret_cast<AtariBatchObject*>(self);
    // Python calls a setter with a null value for `del batch.frameskip`.
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "frameskip cannot be deleted");
        return -1;
    }
    const long skip = PyLong_AsLong(value);
    if (skip == -1 && PyErr_Occurred()) {
        return -1;
    }
    // The cap of 1048576 keeps the value well within the int it is stored in.
    if (skip <= 0 || skip > 1 << 20) {
        PyErr_SetString(PyExc_ValueError, "frameskip must be positive");
        return -1;
    }
    // The threads of a running step read frameskip with the GIL released, so it may change only
    // while no call holds the batch.
    ExclusiveUse use(record);
    if (!use.held()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return -1;
    }
    record->batch->frameskip = static_cast<int>(skip);
    return 0;
}

// The casts pass through void (*)() because the METH_FASTCALL functions have another signature
// than PyCFunction; the flag tells Python which one to call. METH_FASTCALL alone takes no
// keywords, so noops, reseed and moving are positional. resize_area is static and gets no batch,
// which is why it runs without a claim on one.
PyMethodDef batch_methods[] = {
    {"seed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_seed)), METH_FASTCALL,
     "seed(lane, ale_seed): ALE's random_seed set and the ROM loaded anew, as ale-py's seed_game and load_game."},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_reset)), METH_FASTCALL,
     "reset(lane, noops=0, reseed=None) -> bool: ALE's reset_game (and the preprocessing's no-ops), then the lane's "
     "observation and infos."},
    {"resize_area", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_resize_area)),
     METH_FASTCALL | METH_STATIC, "resize_area(frame, height, width, channels, out_height, out_width) -> bytes"},
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_step)), METH_FASTCALL,
     "step(actions, moving=None): every lane (or those `moving` marks) steps its action index (int64 array)."},
    {"screen_rgb", batch_screen_rgb, METH_O, "screen_rgb(lane) -> bytes: the (210, 160, 3) RGB screen."},
    {"clone_state", batch_clone_state, METH_O, "clone_state(lane) -> bytes: ALE's cloneState with its RNG."},
    {"restore_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_restore_state)), METH_FASTCALL,
     "restore_state(lane, state): ALE's restoreState."},
    {nullptr, nullptr, 0, nullptr},
};

// The last field of the array entries is the index get_array reads, so an array added here needs
// its place in that function's list as well.
PyGetSetDef batch_getset[] = {
    {"observations", get_array, nullptr, "(num_envs, obs_size) uint8", reinterpret_cast<void*>(0)},
    {"rewards", get_array, nullptr, "(num_envs, 1) float64", reinterpret_cast<void*>(1)},
    {"terminated", get_array, nullptr, "(num_envs, 1) bool", reinterpret_cast<void*>(2)},
    {"truncated", get_array, nullptr, "(num_envs, 1) bool", reinterpret_cast<void*>(3)},
    {"lives", get_array, nullptr, "(num_envs, 1) int64", reinterpret_cast<void*>(4)},
    {"episode_frame_number", get_array, nullptr, "(num_envs, 1) int64", reinterpret_cast<void*>(5)},
    {"frame_number", get_array, nullptr, "(num_envs, 1) int64", reinterpret_cast<void*>(6)},
    {"action_set", get_action_set, nullptr, "ALE's action of each action index", nullptr},
    {"num_envs", get_num_envs, nullptr, "lanes", nullptr},
    {"threads", get_threads, nullptr, "threads a step uses", nullptr},
    {"ram_size", get_ram_size, nullptr, "bytes of RAM", nullptr},
    {"frameskip", get_frameskip, set_frameskip, "frames a step emulates", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {Py_tp_doc, const_cast<char*>("AtariBatch(rom_path, seeds, *, obs_type, frameskip, repeat_action_probability, "
                                  "max_num_frames_per_episode, full_action_space, mode, difficulty, threads): "
                                  "one ALE emulator a lane, set up as ale-py's AtariEnv sets up its own.")},
    {0, nullptr},
};

// The default flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type, and
// batch_new and batch_dealloc deal with exactly this object layout.
constinit PyType_Spec batch_spec = {
    .name = "tevrin_atari.AtariBatch",
    .basicsize = sizeof(AtariBatchObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = batch_slots,
};

constinit ClassCache cache{batch_spec};

} // namespace

Result<PyTypeObject*> atari_batch_type() { return cache.get(); }

} // namespace tevrin::atari
