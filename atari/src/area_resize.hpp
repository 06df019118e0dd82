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
        : channels_(channels), height_(height), out_height_(out_height), out_row_(out_width * channels),
          row_stride_(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels))
    {
        const double scale_x = 1.0 / (static_cast<double>(out_width) / width);
        const double scale_y = 1.0 / (static_cast<double>(out_height) / height);
        std::vector<Weight> columns;
        table(width, out_width, channels, scale_x, columns);
        table(height, out_height, 1, scale_y, rows_);
        // The horizontal weights grouped by output pixel, in the table's
        // order: the same additions in the same order as OpenCV's scatter
        // into its row buffer, but each sum held in a register. Every group
        // is padded to the longest one's length with weights of zero (on
        // the group's first pixel), which add +0.0f to a sum that is never
        // negative, and so change no bit: the loop's length is the same for
        // every pixel, and its branch is never mispredicted.
        std::vector<int> count(static_cast<std::size_t>(out_width), 0);
        for (const Weight& w : columns) {
            ++count[static_cast<std::size_t>(w.target / channels)];
        }
        taps_ = count.empty() ? 0 : *std::max_element(count.begin(), count.end());
        column_source_.assign(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(taps_), 0);
        column_alpha_.assign(column_source_.size(), 0.0f);
        std::fill(count.begin(), count.end(), 0);
        for (const Weight& w : columns) {
            const std::size_t d = static_cast<std::size_t>(w.target / channels);
            const std::size_t slot = d * static_cast<std::size_t>(taps_) + static_cast<std::size_t>(count[d]++);
            column_source_[slot] = w.source;
            column_alpha_[slot] = w.alpha;
        }
        for (std::size_t d = 0; d < count.size(); ++d) {
            for (int k = count[d]; k < taps_; ++k) {
                column_source_[d * static_cast<std::size_t>(taps_) + static_cast<std::size_t>(k)] =
                    column_source_[d * static_cast<std::size_t>(taps_)];
            }
        }
    }

    // Every source row's horizontal pass, the vertical sums, and four
    // source rows as floats.
    [[nodiscard]] std::size_t scratch_floats() const noexcept
    {
        return (static_cast<std::size_t>(height_) + 1) * static_cast<std::size_t>(out_row_) + 4 * row_stride_;
    }

    // `scratch` holds scratch_floats() floats.
    void run(const std::uint8_t* source, std::uint8_t* out, float* scratch) const noexcept
    {
        if (channels_ == 1) {
            run_channels<1>(source, out, scratch);
        } else if (channels_ == 3) {
            run_channels<3>(source, out, scratch);
        } else {
            run_channels<0>(source, out, scratch);
        }
    }

private:
    struct Weight {
        int target;
        int source;
        float alpha;
    };

    // Fixed: the channel count known at compile time (0: channels_).
    template <int Fixed>
    void run_channels(const std::uint8_t* source, std::uint8_t* out, float* scratch) const noexcept
    {
        const int channels = Fixed > 0 ? Fixed : channels_;
        const std::size_t out_row = static_cast<std::size_t>(out_row_);
        float* rows = scratch;
        float* sum = scratch + static_cast<std::size_t>(height_) * out_row;
        float* lines = sum + out_row;
        // The horizontal pass of every source row once (a row split between
        // two output rows is in the vertical table twice), four rows at a
        // time: four independent sums share each weight's loads.
        const std::size_t taps = static_cast<std::size_t>(taps_);
        const std::size_t out_width = taps == 0 ? 0 : column_source_.size() / taps;
        int y = 0;
        for (; y + 4 <= height_; y += 4) {
            // The four rows as floats first (exact), in one loop that
            // vectorises, rather than one conversion per weight.
            const std::uint8_t* bytes = source + static_cast<std::size_t>(y) * row_stride_;
            for (std::size_t i = 0; i < 4 * row_stride_; ++i) {
                lines[i] = static_cast<float>(bytes[i]);
            }
            const float* l0 = lines;
            const float* l1 = l0 + row_stride_;
            const float* l2 = l1 + row_stride_;
            const float* l3 = l2 + row_stride_;
            float* r0 = rows + static_cast<std::size_t>(y) * out_row;
            for (std::size_t d = 0; d < out_width; ++d) {
                const int* sources = column_source_.data() + d * taps;
                const float* alphas = column_alpha_.data() + d * taps;
                for (int c = 0; c < channels; ++c) {
                    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
                    for (std::size_t k = 0; k < taps; ++k) {
                        const int at = sources[k] + c;
                        const float alpha = alphas[k];
                        a0 += l0[at] * alpha;
                        a1 += l1[at] * alpha;
                        a2 += l2[at] * alpha;
                        a3 += l3[at] * alpha;
                    }
                    const std::size_t x = d * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
                    r0[x] = a0;
                    r0[out_row + x] = a1;
                    r0[2 * out_row + x] = a2;
                    r0[3 * out_row + x] = a3;
                }
            }
        }
        for (; y < height_; ++y) {
            const std::uint8_t* line = source + static_cast<std::size_t>(y) * row_stride_;
            float* row = rows + static_cast<std::size_t>(y) * out_row;
            for (std::size_t d = 0; d < out_width; ++d) {
                const int* sources = column_source_.data() + d * taps;
                const float* alphas = column_alpha_.data() + d * taps;
                for (int c = 0; c < channels; ++c) {
                    float acc = 0.0f;
                    for (std::size_t k = 0; k < taps; ++k) {
                        acc += static_cast<float>(line[sources[k] + c]) * alphas[k];
                    }
                    row[d * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = acc;
                }
            }
        }
        std::fill(sum, sum + out_row, 0.0f);
        int previous = rows_.empty() ? 0 : rows_.front().target;
        for (const Weight& vertical : rows_) {
            const float* row = rows + static_cast<std::size_t>(vertical.source) * out_row;
            const float beta = vertical.alpha;
            if (vertical.target != previous) {
                std::uint8_t* done = out + static_cast<std::ptrdiff_t>(previous) * out_row_;
                for (std::size_t x = 0; x < out_row; ++x) {
                    done[x] = saturate(sum[x]);
                    sum[x] = beta * row[x];
                }
                previous = vertical.target;
            } else {
                for (std::size_t x = 0; x < out_row; ++x) {
                    sum[x] += beta * row[x];
                }
            }
        }
        std::uint8_t* last = out + static_cast<std::ptrdiff_t>(previous) * out_row_;
        for (std::size_t x = 0; x < out_row; ++x) {
            last[x] = saturate(sum[x]);
        }
    }

    static std::uint8_t saturate(float value) noexcept
    {
        // Nearest, ties to even, as lrint in the default rounding mode gives
        // it, without libm's call: past 2^23 a float has no fraction, so the
        // addition rounds (exact for 0 <= value < 2^23, and clamping to
        // [0, 255] first rounds to the same byte as clamping after).
        constexpr float shift = 8388608.0f;
        const float clamped = std::clamp(value, 0.0f, 255.0f);
        return static_cast<std::uint8_t>((clamped + shift) - shift);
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
    int height_ = 0;
    int out_height_ = 0;
    int out_row_ = 0;
    std::size_t row_stride_ = 0;
    // Output pixel d's horizontal weights: [d * taps_, (d + 1) * taps_).
    int taps_ = 0;
    std::vector<int> column_source_;
    std::vector<float> column_alpha_;
    std::vector<Weight> rows_;
};

} // namespace tevrin::atari
