/* Prints one manifest of the shared library, for checks outside C. */
#include <stdio.h>
#include <string.h>

#include "velmo_hand.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s retargeting|calibration\n", argv[0]);
    return 2;
  }
  const char* text = strcmp(argv[1], "retargeting") == 0   ? vh_retargeting_manifest_json()
                     : strcmp(argv[1], "calibration") == 0 ? vh_calibration_manifest_json()
                                                           : NULL;
  if (!text) return 2;
  fwrite(text, 1, strlen(text), stdout);
  return 0;
}
