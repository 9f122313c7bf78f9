#!/usr/bin/env bash
# The tests that run threads, in a ThreadSanitizer build of their own (BUILD_DIR, default
# build-tsan): the extra sessions, the FTP, SFTP and transfer libraries, the program end to
# end with several sessions (its binaries built with TSan too) and the fault soak (with one
# and with three sessions). Qt, OpenSSL and libssh2 are not instrumented: tests/tsan.supp
# may name only reports that lie inside their own locking, each with its reason. Any other
# report fails the run.
#   BUILD_DIR   build folder (default: build-tsan)
#   JOBS        parallel build and test jobs (default: nproc)
#   SOAK_FILES  files of the soak (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTPCOURIER_TSAN=ON \
  -DFTPCOURIER_WERROR=ON -DFTPCOURIER_BUILD_BENCH=OFF
cmake --build "$build_dir" -j"$jobs" --target ftpcourier ftpcourier-ctl courier_tests \
  courier_soak_tests ftp_tests sftp_tests transfer_tests e2e_tests

# Every process (the test binaries and the program and ctl they start) writes its reports
# to a file of its own under tsan-reports/; a report also makes the process exit 66, so the
# test that made it fails. The run fails when any report was written.
reports=$(realpath -m "$build_dir")/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp log_path=$reports/report exitcode=66 history_size=4 second_deadlock_stack=1"
export FTPCOURIER_SOAK_FILES=${SOAK_FILES:-60}
status=0
(cd "$build_dir" &&
  ctest --output-on-failure -j"$jobs" --timeout 900 \
    -R '^(ExtraSessionsTest|Rows/ExtraSessionFailureTest|Sessions/SoakTest|DeliveryTest|SessionTest|TlsTest|TransferTest|SftpTest|SftpAlgorithms|SftpStop|SftpSeamTest|EndToEndTest|SftpEndToEndTest|Folders/SftpUploadTest)\.') ||
  status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  echo "== ThreadSanitizer reports ($reports)"
  grep -h "SUMMARY: ThreadSanitizer" "$reports"/report.* | sort | uniq -c | sort -rn
  status=1
fi
exit "$status"
