// What the SVG and the terminal plot share: the range an axis shows, where
// a value lies on it, and the labels of a plot whose times overflow.
#pragma once

#include <cstdint>

#include "plot.h"

namespace waveform {

/// The range for values from `low` to `high` (-1 to 1 where there are none).
range axis_range(double low, double high);

/// Where `value` lies between the range's ends, as a share of the way (0 to
/// 1 inside), however far apart they are.
double share_of(double value, range between);

/// The labels, with the sample's index on the x axis where the times of
/// `count` samples would not be finite numbers.
plot_labels with_finite_axis(const plot_labels& given, std::uint64_t count);

}  // namespace waveform
