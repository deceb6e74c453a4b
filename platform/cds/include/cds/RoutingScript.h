// What the server demands of a routing script before it runs it, checked where a script is stored.
#pragma once

#include <string>
#include <string_view>

namespace SConfigStore {

// The category of the files the server runs as routing scripts.
inline constexpr char kRoutingScriptCategory[] = "CallRoutingScripts";

// Empty when the server can run the script's bytes; else why it cannot. The server refuses a script
// without the text "ScriptVersion:" (in any of the encodings it reads: UTF-8, Windows-1252, UTF-16
// with a byte-order mark); an encoded script shows its text only when decoded, so it is not judged here.
std::string RoutingScriptProblem(std::string_view bytes);

}  // namespace SConfigStore
