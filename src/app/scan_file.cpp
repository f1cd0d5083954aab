#include "app/scan_file.h"

namespace tavrin {

bool ReadSourceIdentity(const DriveInfo&, ByteSource&, ScanSourceIdentity*, std::string* error) {
  *error = "not yet";
  return false;
}
std::string SameSource(const ScanSourceIdentity&, const ScanSourceIdentity&) { return "not yet"; }
bool SaveScan(const std::string&, const ScanContext&, const ScanSourceIdentity&, const ScanProgressState&,
              const ScanFileProgress&, std::string* error) {
  *error = "not yet";
  return false;
}
bool ScanFileOnScannedDrive(const DriveInfo&, const std::string&, std::string*) { return false; }
bool LoadScan(const std::string&, LoadedScan*, const ScanFileProgress&, std::string* error) {
  *error = "not yet";
  return false;
}
char AddScanSource(const ScanSourceIdentity&, char, std::string* error) {
  *error = "not yet";
  return 0;
}
bool BindScan(LoadedScan&, char, std::string* error) {
  *error = "not yet";
  return false;
}

}  // namespace tavrin
