#pragma once

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// What a store or a document holds, line by line, to compare with a case's expectation.
template <class Holder>
Lines linesOf(const Holder& holder) {
    Lines lines;
    for (decltype(holder.lineCount()) i = 0; i < holder.lineCount(); ++i)
        lines.emplace_back(holder.line(i));
    return lines;
}
