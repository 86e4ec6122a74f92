#pragma once

namespace Json {
class Value;
}

namespace Nearfield {

// Reads the bodies this library's peers write (an object of objects, strings without escapes,
// integers, true, false and null) straight into the tree jsoncpp's Reader makes of them: the
// same members, values and value types. False, with root untouched, for any other text (an
// escape, an array, a fraction, a comment, text after the object, an error), which is then
// jsoncpp's to read, and for objects nested deeper than maxDepth (the root is at depth 1).
bool readPlainJsonObject(const char *begin, const char *end, Json::Value *root, int maxDepth);

} // namespace Nearfield
