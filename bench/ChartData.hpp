// The medians behind a summary table, written as a plain tab-separated file that a gnuplot
// script of bench/charts/ draws. Not the printed table: no ratios, and nothing is formatted.
#ifndef BENCH_CHARTDATA_HPP
#define BENCH_CHARTDATA_HPP

#include <string>
#include <vector>

// One chart's file is <folder>/<kind>-<what>.tsv, and bench/charts/<kind>.gp draws it:
//   # <title: what it shows>
//   # <unit: what a figure counts>
//   # <machine: CPU model, hardware threads, date of the run>
//   <x name> TAB <series name> TAB ...
//   <x> TAB <figure> TAB ...
// A figure that was not measured (0: its case was filtered out) is written "-", which the
// scripts skip; an x with no figure is left out, and a chart with no figure at all is not
// written. A series whose name starts with "floor" or
// "ideal" is a reference, drawn dashed.
class ChartData {
public:
    // Writes into `folder`, made if missing; an empty folder writes nothing.
    explicit ChartData(std::string folder);

    struct Series {
        std::string name;
        std::vector<double> figures;  // one for each x
    };

    // Writes <kind>-<what>.tsv. False, and says why on standard error, if it could not.
    bool write(const std::string& name, const std::string& title, const std::string& unit,
               const std::string& xName, const std::vector<double>& xs,
               const std::vector<Series>& series) const;

    bool enabled() const { return !folder.empty(); }

private:
    std::string folder;
    std::string machine;
};

#endif  // BENCH_CHARTDATA_HPP
