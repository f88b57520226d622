#include "bench/ChartData.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// The CPU's model as Linux names it, which is all a reader needs to place the figures; the
// benchmark runs where liburcu does, so /proc is there, and a machine without it is said so.
std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        const std::size_t start = line.find_first_not_of(' ', colon + 1);
        if (start != std::string::npos) return line.substr(start);
    }
    return "unknown CPU";
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16] = {};
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return {text, length};
}

}  // namespace

ChartData::ChartData(std::string folder) : folder(std::move(folder)) {
    if (!enabled()) return;
    machine = cpuModel() + ", " + std::to_string(std::thread::hardware_concurrency()) +
              " hardware threads, " + today();
}

bool ChartData::write(const std::string& name, const std::string& title, const std::string& unit,
                      const std::string& xName, const std::vector<double>& xs,
                      const std::vector<Series>& series) const {
    if (!enabled()) return true;
    // Only the x that a figure was measured at: a chart of cases that were all filtered out
    // would be an empty frame, and an x without a figure a stretch of empty axis.
    const auto measuredAt = [&](std::size_t row) {
        return std::any_of(series.begin(), series.end(), [row](const Series& line) {
            return row < line.figures.size() && line.figures[row] > 0;
        });
    };
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < xs.size(); ++row) {
        if (measuredAt(row)) rows.push_back(row);
    }
    if (rows.empty()) return true;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string path = folder + "/" + name + ".tsv";
    std::ofstream out(path);
    out << "# " << title << "\n# " << unit << "\n# " << machine << "\n" << xName;
    for (const Series& line : series) out << '\t' << line.name;
    out << '\n';
    for (const std::size_t row : rows) {
        out << xs[row];
        for (const Series& line : series) {
            const double figure = row < line.figures.size() ? line.figures[row] : 0.0;
            out << '\t';
            if (figure > 0) {
                out << figure;
            } else {
                out << '-';
            }
        }
        out << '\n';
    }
    out.close();
    if (!out) {
        std::cerr << "could not write " << path << "\n";
        return false;
    }
    return true;
}
