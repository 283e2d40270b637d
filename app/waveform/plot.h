// A waveform as a picture: an SVG file (svg_plot.cpp), or Unicode braille
// cells on a terminal (terminal_plot.cpp). Both draw from an envelope
// (envelope.h), and share their axes' rules (axes.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"
#include "samples.h"

namespace waveform {

/// What a plot says besides its trace.
struct plot_labels {
    std::string title;   // as the user gave it: escaped where it is drawn
    value_scale scale;   // the x axis: time with an x increment, else the index
    std::string x_name;  // "time" (its ticks in seconds) or "sample"
    std::string y_name;  // "value"
    std::string y_unit;  // the values' unit for their ticks ("V"); "" for plain numbers
};

/// The range an axis shows.
struct range {
    double low;
    double high;
};

/// A round number on an axis, and its label ("2 ms", "-0.5").
struct tick {
    double at;
    std::string label;
};

struct axis {
    range shown;
    std::vector<tick> ticks;
};

/// What a plot's frame shows: the SVG, the web view's canvas and anything
/// else that draws a trace take these, so that they label it alike.
struct plot_axes {
    axis x;  // the samples' times, or their indexes
    axis y;  // the values
};

/// The axes of a plot of `values` (with_finite_axis's labels): x over the
/// samples' times, y over their range, or over `y_shown` where it is given
/// (low below high, both finite).
plot_axes axes_for(const envelope& values, const plot_labels& labels,
                   std::optional<range> y_shown = std::nullopt);

/// The labels for a plot of `scale`'s values, titled `title`.
plot_labels labels_for(const value_scale& scale, std::string title);

/// An SVG picture of the envelope: axes with round-numbered ticks, their
/// names, the title and the trace.
std::string svg_plot(const envelope& values, const plot_labels& labels);

/// The envelope in braille cells (2 by 4 dots each), `width` characters
/// wide in all, `rows` high, the range of the values beside it and their
/// number under it; lines end in "\n".
std::string terminal_plot(const envelope& values, const plot_labels& labels, int width,
                          int rows = 12);

/// Round numbers between `low` and `high`, about `wanted` of them.
std::vector<double> round_ticks(double low, double high, int wanted);

/// A tick's number as text, as short as its neighbours `step` apart allow.
std::string tick_text(double value, double step);

/// The same with a unit, as a scope labels its axes: an engineering prefix
/// ("2 ms", "500 µs", "20 mV"), none past seconds for time ("3600 s"), none
/// at zero ("0 s").
std::string tick_text(double value, double step, std::string_view unit);

}  // namespace waveform
