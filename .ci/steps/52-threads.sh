#!/usr/bin/env bash
# The tests that step the classic engine's batches on its pool of native
# threads (and the vector engine's with the interpreter lock released),
# against a build of both with ThreadSanitizer. The interpreter is not
# instrumented, so the TSan runtime is preloaded into it, and
# PYTHONMALLOC=malloc lets TSan see every Python object made and freed (the
# interpreter's own allocator would hand one object's memory to the next
# behind its back). Any report, in the test process or in any interpreter a
# test starts, fails the step: reports go to files, which are checked at the
# end. The one suppression file, .ci/tsan-suppressions.txt, names Box2D's
# write-only solver statistics, with its reason.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ci_scratch

venv="${VENV:-.venv}"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q "pytest>=7" "cmake>=3.20" ninja "numpy>=1.21" "gymnasium>=1.0"
# The venv's own interpreter, not the one it links to: the build looks for
# mujoco-core's headers and NumPy beside it.
python="$PWD/$venv/bin/python"
build=build/tsan
reports="$PWD/build/tsan-reports"

# The MuJoCo module too: the scheduler's tests step its lanes on the pool, and
# an uninstrumented copy's atomics are invisible to TSan, which then reports
# the lanes' copies of one another as races.
configure=(-S . -B "$build" -DTEVRIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTEVRIN_MUJOCO=ON -DTEVRIN_BOX2D=ON
  "-DPython_EXECUTABLE=$python" "-DTEVRIN_WERROR=${TEVRIN_WERROR:-OFF}")
if [ ! -f "$build/CMakeCache.txt" ] && [ -x "$venv/bin/ninja" ]; then
  configure+=(-G Ninja "-DCMAKE_MAKE_PROGRAM=$(realpath "$venv/bin/ninja")")
fi
"$venv/bin/cmake" "${configure[@]}" >/dev/null
"$venv/bin/cmake" --build "$build" --target tevrin_envs tevrin_vector tevrin_classic tevrin_toy_text tevrin_box2d tevrin_mujoco

rm -rf "$reports" && mkdir -p "$reports"
tsan_runtime="$(g++ -print-file-name=libtsan.so)"
# As for ASan: the interpreter does not link the C++ runtime, whose entry
# points the sanitizer runtime looks for when it starts.
cxx_runtime="$(g++ -print-file-name=libstdc++.so)"
for library in "$tsan_runtime" "$cxx_runtime"; do
  [ -f "$library" ] || { echo "no runtime library at $library" >&2; exit 1; }
done

run() {
  local log=$1
  shift
  # die_after_fork=0: TSan ends a child of a multi-threaded fork that starts
  # threads, by default; the fork tests' children make the pool anew there.
  env LD_PRELOAD="$tsan_runtime:$cxx_runtime" \
    TSAN_OPTIONS="halt_on_error=0:die_after_fork=0:second_deadlock_stack=1:log_path=$log:suppressions=$PWD/.ci/tsan-suppressions.txt" \
    PYTHONMALLOC=malloc PYTHONPATH="$PWD/$build:$PWD/python" TEVRIN_SANITIZED=1 \
    "$@"
}

# The detector is live and its reports land where this step looks: a library
# with a plain race, called through ctypes from the same interpreter, must
# leave one.
cat > "$report/race.cpp" <<'CPP'
#include <thread>
static int counter;
extern "C" void race()
{
    std::thread a([] { ++counter; });
    std::thread b([] { ++counter; });
    a.join();
    b.join();
}
CPP
g++ -std=c++20 -fsanitize=thread -g -O1 -fPIC -shared -o "$report/race.so" "$report/race.cpp"
mkdir "$report/canary"
run "$report/canary/tsan" "$venv/bin/python" -c "import ctypes, sys; ctypes.CDLL(sys.argv[1]).race()" \
  "$report/race.so" || true
grep -qs "ThreadSanitizer: data race" "$report"/canary/tsan.* ||
  { echo "ThreadSanitizer did not report a plain race: the step could not see one in the engine" >&2; exit 1; }

# The instrumented build must be the one the tests import, and a batch of
# 8192 lanes on two threads must start a thread of the pool under it.
run "$reports/tsan" "$venv/bin/python" -c "
import os
import numpy as np, tevrin_envs, tevrin_vector, tevrin_classic, tevrin_mujoco
for module in (tevrin_envs, tevrin_vector, tevrin_classic, tevrin_mujoco):
    assert module.__file__.startswith('$PWD/$build/'), module.__file__
n = 8192
batch = tevrin_classic.CartPoleBatch(n, num_threads=2)
batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(0).spawn(n)])
batch.reset()
before = len(os.listdir('/proc/self/task'))
batch.step(np.ones(n, np.int64))
started = len(os.listdir('/proc/self/task')) - before
assert started == 1, f'the step started {started} threads, not one'
print('thread-sanitized build:', tevrin_classic.__file__)
"

# 1 to k threads and several block sizes over 20,000 lanes, 1 vs 4 over
# 20,000 Taxi lanes (each step drawing from its lane's generator) and over
# 70,000 FirstEnv lanes (two rounds), in both autoreset modes; Ctrl-C, a fork
# and interpreter exit in the middle of threaded steps (one run of the exit
# test: the other two repeat it for its timing); the vector engine's steps
# with the lock released; batches stepped from several threads at once, and
# partial batches (their lanes stepped on the pool while the caller runs
# Python; Ctrl-C and exit inside recv()). The test of overlapping use steps
# on one thread.
tests=(
  tests/test_classic_envs.py::test_results_do_not_depend_on_the_number_of_threads
  tests/test_toy_text_envs.py::test_threads_step_as_one_thread
  tests/test_first_env_engine.py::test_results_do_not_depend_on_the_number_of_threads
  tests/test_engine_reliability.py::test_ctrl_c_ends_a_long_step_with_every_lane_stepped_or_not
  tests/test_engine_reliability.py::test_a_child_forked_after_the_pool_has_run_steps_on_its_own_threads
  "tests/test_engine_reliability.py::test_a_daemon_thread_ended_at_exit_inside_a_threaded_step_leaves_the_process_alive[0]"
  tests/test_vector_engine.py::test_overlapping_use_from_another_thread_is_already_borrowed
  tests/test_vector_engine.py::test_a_daemon_thread_inside_a_step_at_exit_ends_quietly
  tests/test_vector_engine.py::test_a_fork_while_another_thread_steps_leaves_the_child_a_batch_that_steps
  tests/test_engine_reliability.py::test_a_child_forked_while_threads_reset_lanes_resets_and_steps
  tests/test_engine_inputs.py::test_a_generator_carrying_another_ones_capsule_is_refused_or_draws_from_its_own
  tests/test_engine_inputs.py::test_a_list_emptied_by_an_items_bit_generator_is_read_as_it_was_given
  tests/test_engine_inputs.py::test_python_code_drawing_from_a_lanes_generator_meanwhile_waits_for_the_engine
  tests/test_box2d_envs.py::test_threads_step_the_lanes_as_one_thread_does
  tests/test_scheduler.py
  tests/test_partial_batches.py
)
status=0
run "$reports/tsan" "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs --junitxml="$report/threads.xml" \
  "${tests[@]}" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  for log in "$reports"/*; do
    echo "== $log" >&2
    cat "$log" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the threaded tests failed against the thread-sanitized build (status $status)" >&2
  exit "$status"
fi
ci_check_junit "$report/threads.xml" "threaded tests" ran -eq 105
echo "threads: the threaded tests ran against the thread-sanitized build with no report"
