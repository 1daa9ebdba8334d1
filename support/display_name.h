// Names and texts from outside, made fit for the log and the status document.
//
// Plain standard library: qvinspect, which does not link the framework,
// shows names as the core does.
#pragma once

#include <string>

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text);

// The name as the core shows it in its log and status document: the name
// itself when it is UTF-8, otherwise every byte that is not part of a valid
// sequence written as \xHH ("bad\xff\xfename.so").
std::string DisplayName(const std::string& name);
