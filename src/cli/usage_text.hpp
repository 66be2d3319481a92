// What `varnick --help` and `varnick COMMAND --help` print.
#pragma once

namespace varnick::cli {

inline constexpr const char* kUsage =
    "usage: varnick [--help] [--version] [--threads N] COMMAND ...\n"
    "\n"
    "Describes a target file as ranges of a source file plus new bytes.\n"
    "\n"
    "commands:\n"
    "  diff SOURCE TARGET    compare; exit 0 if the files are identical, 1 if they differ\n"
    "  delta SOURCE TARGET DELTA\n"
    "                        write a delta file that rebuilds TARGET from SOURCE\n"
    "  delta --signature SIG TARGET DELTA\n"
    "                        the same, with only SOURCE's signature at hand\n"
    "  patch SOURCE DELTA OUTPUT\n"
    "                        rebuild the target from SOURCE and DELTA into OUTPUT\n"
    "  signature SOURCE SIG  write a signature of SOURCE, for deltas made elsewhere\n"
    "  fetch URL OUTPUT      update OUTPUT from a web server, downloading only the\n"
    "                        blocks it lacks (the server holds URL and URL.vsig)\n"
    "\n"
    "  --threads N           use N threads (1 to 1024; default: one per CPU the command may use)\n"
    "\n"
    "Run 'varnick COMMAND --help' for a command's options. Exit status 2 means trouble.\n";

inline constexpr const char* kDiffUsage =
    "usage: varnick diff SOURCE TARGET [--block-size N] [--json] [--quiet]\n"
    "\n"
    "Compares TARGET with SOURCE and prints a summary: the state (same, diff or new),\n"
    "the block length, the match and new-data records, the bytes reused and new.\n"
    "\n"
    "  --block-size N  block length in bytes, 1 to 67108864; 0 or absent chooses one\n"
    "                  from the source's size (64 up to 512 MiB, doubling beyond)\n"
    "  --json          print the result as JSON: {\"state\": ..., \"infos\": [...]}\n"
    "  --quiet         no progress line\n"
    "\n"
    "Exit status: 0 if the files are byte for byte identical, 1 if they differ,\n"
    "2 for trouble.\n";

inline constexpr const char* kDeltaUsage =
    "usage: varnick delta SOURCE TARGET DELTA [--block-size N] [--level N] [--format 2|3]\n"
    "                     [--quiet] [--force]\n"
    "       varnick delta --signature SIG TARGET DELTA [--level N] [--quiet] [--force]\n"
    "\n"
    "Writes DELTA: the instructions that rebuild TARGET from SOURCE, the new bytes,\n"
    "both compressed with zstd, and the sizes and SHA-256 digests of both files.\n"
    "The file appears whole or not at all; DELTA '-' writes to standard output. No\n"
    "delta is written when a file changes while it is read.\n"
    "\n"
    "  --block-size N  as for diff\n"
    "  --signature SIG make the delta from SIG, the signature of the source (see\n"
    "                  varnick signature), instead of the source itself; '-' reads\n"
    "                  it from standard input. The delta is the same format, a\n"
    "                  little larger: matches are not widened byte by byte\n"
    "  --level N       compression level, 1 (fastest) to 19 (smallest); default 3\n"
    "  --format 2|3    the delta format version; default 3, which patch reads from\n"
    "                  this release on (a delta made from a signature is version 2)\n"
    "  --quiet         no progress line\n"
    "  --force         replace DELTA even when it is write-protected\n";

inline constexpr const char* kSignatureUsage =
    "usage: varnick signature SOURCE SIG [--block-size N] [--for-fetch] [--quiet] [--force]\n"
    "\n"
    "Writes SIG: per block of SOURCE its weak checksum, a short fingerprint and its\n"
    "MD5 digest, with SOURCE's size and SHA-256, but none of its bytes. With SIG,\n"
    "'varnick delta --signature SIG TARGET DELTA' makes on another machine a delta\n"
    "that 'varnick patch SOURCE DELTA OUTPUT' applies here. The file appears whole\n"
    "or not at all; SIG '-' writes to standard output. No signature is written\n"
    "when SOURCE changes while it is read.\n"
    "\n"
    "  --block-size N  as for diff\n"
    "  --for-fetch     for 'varnick fetch' clients: format version 2, each digest\n"
    "                  cut to the bytes the file's size needs (7 of 16 for 1 GiB),\n"
    "                  and unless --block-size is given the block length where\n"
    "                  signature and download together are least for ~100 edits\n"
    "                  (6 KiB for 256 MiB, 12 KiB for 1 GiB)\n"
    "  --quiet         no progress line\n"
    "  --force         replace SIG even when it is write-protected\n";

inline constexpr const char* kPatchUsage =
    "usage: varnick patch SOURCE DELTA OUTPUT [--force]\n"
    "\n"
    "Rebuilds the target into OUTPUT. SOURCE must be the file the delta was made\n"
    "from (its size and SHA-256 are checked first); OUTPUT is replaced only once\n"
    "the rebuilt file's size and SHA-256 equal the recorded ones, and keeps an\n"
    "existing file's mode. DELTA '-' reads the delta from standard input; OUTPUT\n"
    "is a file, never standard output, which could not take back a wrong target.\n"
    "Runs of zeros in the target are left as holes in OUTPUT. Deltas of format\n"
    "version 1, 2 and 3 are read.\n"
    "\n"
    "  --force         replace OUTPUT even when it is write-protected\n";

inline constexpr const char* kFetchUsage =
    "usage: varnick fetch URL OUTPUT [--signature SIG] [--seed FILE]... [--connections N]\n"
    "                    [--timeout SECONDS] [--retries N] [--quiet] [--force]\n"
    "\n"
    "Updates OUTPUT to the file at URL (http:// or https://) from any web server\n"
    "that answers range requests. SIG, the file's signature (varnick signature),\n"
    "says which blocks it holds; the blocks found in OUTPUT itself, when it exists,\n"
    "and in the seeds are copied from them, and only the rest is downloaded.\n"
    "OUTPUT is replaced only once the file put together has the size and SHA-256\n"
    "the signature gives; until then, and after any failure, it stays as it was.\n"
    "A fetch stopped part-way keeps what it downloaded in .OUTPUT.varnick-partial,\n"
    "which the next fetch of OUTPUT uses, and removes once OUTPUT is in place.\n"
    "Prints the bytes found locally, the bytes downloaded and the requests made.\n"
    "\n"
    "  --signature SIG  a URL or a file name; default URL.vsig\n"
    "  --seed FILE      another local file that may hold blocks of it (repeatable)\n"
    "  --connections N  connections at once, 1 to 64; default 4\n"
    "  --timeout S      give up a connection or a stalled body after S seconds\n"
    "                   (then retried); default 30\n"
    "  --retries N      tries again after a dropped connection, a timeout or a 5xx\n"
    "                   answer, waiting 0.1 s, then twice as long each time;\n"
    "                   0 to 100, default 5\n"
    "  --quiet          no progress line and no summary\n"
    "  --force          replace OUTPUT even when it is write-protected\n";

}  // namespace varnick::cli
