// What quillfold-cli asks of the terminal it runs in.
#pragma once

namespace quillfold::cli {

// Width in columns of the terminal standard error writes to; 0 when standard
// error is no terminal (a pipe, a file).
int StderrColumns();

}  // namespace quillfold::cli
