// Downscaling by area averaging, as OpenCV's cv2.resize with INTER_AREA
// computes it for uint8 images whose scale is not a whole number (its general
// path): per source cell a table of float weights (made in double, then
// rounded to float), a float horizontal pass over each source row, a float
// vertical accumulation of those rows, and rounding to nearest-even. The
// module is built with -ffp-contract=off: a fused multiply-add in either pass
// changes some pixels by one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tevrin::atari {

class AreaResize {
public:
    // Whether the general path is the one OpenCV takes for these sizes: a
    // shrink in both directions by a scale that is not whole in both.
    [[nodiscard]] static bool supported(int height, int width, int out_height, int out_width) noexcept
    {
        if (out_height <= 0 || out_width <= 0 || out_height > height || out_width > width) {
            return false;
        }
        const double scale_x = 1.0 / (static_cast<double>(out_width) / width);
        const double scale_y = 1.0 / (static_cast<double>(out_height) / height);
        const double whole_x = std::nearbyint(scale_x);
        const double whole_y = std::nearbyint(scale_y);
        const bool whole =
            std::abs(scale_x - whole_x) < 2.220446049250313e-16 && std::abs(scale_y - whole_y) < 2.220446049250313e-16;
        return !whole;
    }

    AreaResize() = default;

    AreaResize(int height, int width, int channels, int out_height, int out_width)
        : channels_(channels), out_height_(out_height), out_row_(out_width * channels),
          row_stride_(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels))
    {
        const double scale_x = 1.0 / (static_cast<double>(out_width) / width);
        const double scale_y = 1.0 / (static_cast<double>(out_height) / height);
        table(width, out_width, channels, scale_x, columns_);
        table(height, out_height, 1, scale_y, rows_);
    }

    [[nodiscard]] std::size_t scratch_floats() const noexcept { return 2 * static_cast<std::size_t>(out_row_); }

    // `scratch` holds scratch_floats() floats.
    void run(const std::uint8_t* source, std::uint8_t* out, float* scratch) const noexcept
    {
        float* row = scratch;
        float* sum = scratch + out_row_;
        std::fill(sum, sum + out_row_, 0.0f);
        int previous = rows_.empty() ? 0 : rows_.front().target;
        for (const Weight& vertical : rows_) {
            const std::uint8_t* line = source + static_cast<std::size_t>(vertical.source) * row_stride_;
            std::fill(row, row + out_row_, 0.0f);
            if (channels_ == 1) {
                for (const Weight& w : columns_) {
                    row[w.target] += static_cast<float>(line[w.source]) * w.alpha;
                }
            } else {
                for (const Weight& w : columns_) {
                    for (int c = 0; c < channels_; ++c) {
                        row[w.target + c] += static_cast<float>(line[w.source + c]) * w.alpha;
                    }
                }
            }
            const float beta = vertical.alpha;
            if (vertical.target != previous) {
                std::uint8_t* done = out + static_cast<std::ptrdiff_t>(previous) * out_row_;
                for (int x = 0; x < out_row_; ++x) {
                    done[x] = saturate(sum[x]);
                    sum[x] = beta * row[x];
                }
                previous = vertical.target;
            } else {
                for (int x = 0; x < out_row_; ++x) {
                    sum[x] += beta * row[x];
                }
            }
        }
        std::uint8_t* last = out + static_cast<std::ptrdiff_t>(previous) * out_row_;
        for (int x = 0; x < out_row_; ++x) {
            last[x] = saturate(sum[x]);
        }
    }

private:
    struct Weight {
        int target;
        int source;
        float alpha;
    };

    static std::uint8_t saturate(float value) noexcept
    {
        // Nearest, ties to even, as the default rounding mode gives it.
        const long rounded = std::lrint(value);
        return static_cast<std::uint8_t>(std::clamp(rounded, 0L, 255L));
    }

    static void table(int size, int out_size, int channels, double scale, std::vector<Weight>& weights)
    {
        for (int d = 0; d < out_size; ++d) {
            const double start = d * scale;
            const double end = start + scale;
            const double cell = std::min(scale, size - start);
            int first = static_cast<int>(std::ceil(start));
            int last = static_cast<int>(std::floor(end));
            last = std::min(last, size - 1);
            first = std::min(first, last);
            if (first - start > 1e-3) {
                weights.push_back({d * channels, (first - 1) * channels, static_cast<float>((first - start) / cell)});
            }
            for (int s = first; s < last; ++s) {
                weights.push_back({d * channels, s * channels, static_cast<float>(1.0 / cell)});
            }
            if (end - last > 1e-3) {
                weights.push_back({d * channels, last * channels,
                                   static_cast<float>(std::min(std::min(end - last, 1.0), cell) / cell)});
            }
        }
    }

    int channels_ = 1;
    int out_height_ = 0;
    int out_row_ = 0;
    std::size_t row_stride_ = 0;
    std::vector<Weight> columns_;
    std::vector<Weight> rows_;
};

} // namespace tevrin::atari
