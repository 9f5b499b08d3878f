/*
 * Walks the view's bytes from one indicator boundary to the next and keeps the stretches where the
 * indicator's value is not zero, so that tests can compare marked text as strings.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tester/TTextView.h"

/// The texts of the runs `view` marks with `indicator`, in order.
[[nodiscard]] inline std::vector<std::string> markedTexts(const TTextView& view, unsigned long indicator) {
    const std::string_view bytes = view.bytes();
    std::vector<std::string> texts;
    for (long at = 0; at < static_cast<long>(bytes.size());) {
        const long end = view.SendScintilla(QsciScintillaBase::SCI_INDICATOREND, indicator, at);
        if (view.SendScintilla(QsciScintillaBase::SCI_INDICATORVALUEAT, indicator, at) != 0)
            texts.emplace_back(bytes.substr(static_cast<size_t>(at), static_cast<size_t>(end - at)));
        // An end that does not advance would loop forever.
        if (end <= at)
            break;
        at = end;
    }
    return texts;
}
