// The SVG picture of a plot.
#include <algorithm>
#include <cstdio>
#include <string>

#include "axes.h"
#include "common/text.h"
#include "plot.h"

namespace waveform {

namespace {

// Pixel coordinates to one decimal place, e.g. 123.456 becomes "123.5", which keeps the trace's
// long points list short.
std::string fixed(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", number);
    return text;
}

// Where an SVG plot's parts go, and how values map to pixels.
struct svg_frame {
    // Margins: 90 pixels on the left for the value labels, 20 on the right, 40 at the top for the
    // title and 60 at the bottom for the time labels and the axis name. This leaves a plot area of
    // 900 − 90 − 20 = 790 by 450 − 40 − 60 = 350 pixels.
    static constexpr int WIDTH = 900;
    static constexpr int HEIGHT = 450;
    static constexpr int LEFT = 90;
    static constexpr int TOP = 40;
    static constexpr int PLOT_WIDTH = WIDTH - LEFT - 20;
    static constexpr int PLOT_HEIGHT = HEIGHT - TOP - 60;

    range x;
    range y;

    // Both mappings use the axes' shown ranges, so the grid, the tick labels and the trace line
    // up. The y share is taken from 1 because SVG's y grows downward: the greater a value, the
    // higher it is drawn.
    double x_pixel(double at) const { return LEFT + share_of(at, x) * PLOT_WIDTH; }
    double y_pixel(double value) const { return TOP + (1 - share_of(value, y)) * PLOT_HEIGHT; }
};

// The coordinates are spliced in as given, so callers pass only numbers.
std::string svg_line(const std::string& x1, const std::string& y1, const std::string& x2,
                     const std::string& y2) {
    return "<line x1=\"" + x1 + "\" y1=\"" + y1 + "\" x2=\"" + x2 + "\" y2=\"" + y2 + "\"/>\n";
}

// The text goes in as given, so callers escape it first with text::for_xml.
std::string svg_text(const std::string& x, const std::string& y, const char* anchor,
                     const std::string& text) {
    return "<text x=\"" + x + "\" y=\"" + y + "\" text-anchor=\"" + anchor + "\">" + text +
           "</text>\n";
}

// The grid at the ticks, the frame, the ticks' labels and the axes' names.
std::string svg_axes(const svg_frame& frame, const plot_axes& axes, const plot_labels& labels) {
    using f = svg_frame;
    // The plot area's edges: top 40, bottom 390, left 90, right 880.
    const std::string top = std::to_string(f::TOP);
    const std::string bottom = std::to_string(f::TOP + f::PLOT_HEIGHT);
    const std::string left = std::to_string(f::LEFT);
    const std::string right = std::to_string(f::LEFT + f::PLOT_WIDTH);
    std::string svg = "<g id=\"grid\" stroke=\"#ccc\" stroke-width=\"1\">\n";
    for (const tick& each : axes.x.ticks) {
        svg += svg_line(fixed(frame.x_pixel(each.at)), top, fixed(frame.x_pixel(each.at)), bottom);
    }
    for (const tick& each : axes.y.ticks) {
        svg += svg_line(left, fixed(frame.y_pixel(each.at)), right, fixed(frame.y_pixel(each.at)));
    }
    // The frame is drawn after the grid lines, so it lies over the lines that reach its edges. The
    // string also closes the grid group and opens the one for the labels.
    svg += "<rect x=\"" + left + "\" y=\"" + top + "\" width=\"" + std::to_string(f::PLOT_WIDTH) +
           "\" height=\"" + std::to_string(f::PLOT_HEIGHT) +
           "\" fill=\"none\" stroke=\"#333\"/>\n</g>\n<g id=\"ticks\" fill=\"#333\">\n";
    for (const tick& each : axes.x.ticks) {
        // Each time label is centred under its grid line, 18 pixels below the frame (y 408).
        svg += svg_text(fixed(frame.x_pixel(each.at)), std::to_string(f::TOP + f::PLOT_HEIGHT + 18),
                        "middle", text::for_xml(each.label));
    }
    for (const tick& each : axes.y.ticks) {
        // Value labels end 6 pixels left of the frame (x 84). The +4 lowers the text's baseline so
        // that it sits about level with its grid line.
        svg += svg_text(std::to_string(f::LEFT - 6), fixed(frame.y_pixel(each.at) + 4), "end",
                        text::for_xml(each.label));
    }
    svg += svg_text(std::to_string(f::LEFT + f::PLOT_WIDTH / 2), std::to_string(f::HEIGHT - 14),
                    "middle", text::for_xml(labels.x_name));
    // The value axis's name is turned to read upward, centred on the plot's height at (18, 215).
    svg += "<text transform=\"translate(18 " + std::to_string(f::TOP + f::PLOT_HEIGHT / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + text::for_xml(labels.y_name) +
           "</text>\n</g>\n";
    return svg;
}

// The trace: in each pixel column, from the greatest value to the least.
std::string svg_trace(const svg_frame& frame, const envelope& values, const plot_labels& labels) {
    // With 0 or 1 samples, 1 stands in as the last index. For 3000 samples it is 2999, and pixel
    // column 395 gets index 395 / 790 × 2999 = 1499.5.
    const double last_index = values.count() > 1 ? static_cast<double>(values.count() - 1) : 1;
    const double step = labels.scale.x_increment.value_or(1);
    std::string svg =
        "<polyline id=\"trace\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1\" points=\"";
    // There is one envelope column per pixel column, 790 in all.
    const std::vector<envelope::column> columns = values.columns(svg_frame::PLOT_WIDTH);
    bool first = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Columns without samples are skipped, so the polyline runs straight across them.
        if (!columns[c].any) {
            continue;
        }
        // The column's place on the x axis, as the samples in it have.
        const double index = static_cast<double>(c) / svg_frame::PLOT_WIDTH * last_index;
        // The column's x is worked out as a time, time(0) + index × step, just as the x axis
        // measures it. It is then clamped to the frame's edges, 90 to 880.
        const std::string at = fixed(std::clamp(frame.x_pixel(labels.scale.time(0) + index * step),
                                                double{svg_frame::LEFT},
                                                double{svg_frame::LEFT + svg_frame::PLOT_WIDTH}));
        // Each column adds two points, its greatest value and then its least. The line therefore
        // draws a vertical stroke in the column and runs from that column's least value to the
        // next column's greatest.
        svg += (first ? "" : " ") + at + "," + fixed(frame.y_pixel(columns[c].greatest)) + " " +
               at + "," + fixed(frame.y_pixel(columns[c].least));
        first = false;
    }
    return svg + "\"/>\n";
}

}  // namespace

std::string svg_plot(const envelope& values, const plot_labels& given) {
    using f = svg_frame;
    // The axes and the trace both take these labels, so they measure x on the same scale.
    const plot_labels labels = with_finite_axis(given, values.count());
    const plot_axes axes = axes_for(values, labels);
    const svg_frame frame{axes.x.shown, axes.y.shown};
    const std::string width = std::to_string(f::WIDTH);
    const std::string height = std::to_string(f::HEIGHT);
    // A white background comes first, then the centred title, then the grid and labels, and the
    // trace last, so the trace is drawn over the grid.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
           "<text id=\"title\" x=\"" +
           std::to_string(f::WIDTH / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">" +
           text::for_xml(labels.title) + "</text>\n" + svg_axes(frame, axes, labels) +
           svg_trace(frame, values, labels) + "</svg>\n";
}

}  // namespace waveform
