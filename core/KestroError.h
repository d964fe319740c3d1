#pragma once

#include <stdexcept>
#include <string>

// A failure that ends the handler it happens in; the guard shows its text
// in the error box. The text is UTF-8.
class KestroError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
