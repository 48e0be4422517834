/* replay: plays a glove recording through the velmo_hand engine.
 *
 * A small C11 host that uses nothing but the public header. It creates an
 * SDK for a resource tree, an engine for a hand (or for a hand system
 * configuration file), steps every frame of a recording and reports the step
 * time and how far the robot fingertips ended up from their targets; on
 * request it writes every frame's line and joint angles to files.
 *
 * Recording format (CSV, one frame per line, '#' lines are comments): a
 * header line naming the 136 columns, then per frame
 *   timestamp, side ("right" or "left"), local_tip_mask, world_tip_mask,
 *   root pose, five local fingertip poses, five world fingertip poses
 * where a pose is 12 numbers: position x, y, z (m), then the rotation row by
 * row (r00 ... r22), and the fingers follow the finger table (thumb, first,
 * middle, ring, little). See README.md.
 *
 * Numbers are read and printed in the "C" locale: the program never calls
 * setlocale, so a decimal point is always '.'.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* clock_gettime */
#endif

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "velmo_hand.h"

#define POSE_FIELDS 12
#define RECORD_FIELDS (4 + POSE_FIELDS * (1 + 2 * VH_FINGER_COUNT))

static const char* const kFingerNames[VH_FINGER_COUNT] = {"thumb", "first", "middle", "ring",
                                                          "little"};
/* The skeleton node that ends each finger of the finger table. */
static const char* const kTipNodeNames[VH_FINGER_COUNT] = {"thumb_tip", "index_tip", "middle_tip",
                                                           "ring_tip", "little_tip"};
static const char* const kPoseFieldNames[POSE_FIELDS] = {"px",  "py",  "pz",  "r00", "r01", "r02",
                                                         "r10", "r11", "r12", "r20", "r21", "r22"};

static const char kUsage[] =
    "usage: replay [options] RESOURCE_ROOT HAND RECORDING\n"
    "       replay [options] --config FILE RESOURCE_ROOT RECORDING\n"
    "\n"
    "Plays a glove recording (CSV) through the velmo_hand engine of HAND under the\n"
    "resource tree RESOURCE_ROOT, and reports the step time and the fingertip error\n"
    "(robot fingertip to its target, both relative to the robot wrist).\n"
    "\n"
    "options:\n"
    "  --config FILE            create the engine from this hand system configuration\n"
    "                           (for example a physics variant) instead of HAND\n"
    "  --max-mean-error-mm MM   exit with status 1 when the mean fingertip error\n"
    "                           exceeds MM millimetres\n"
    "  --joints-out FILE        write the joint angles (rad) of every frame to FILE as\n"
    "                           CSV: timestamp, side, then one column per joint name\n"
    "  --frames-out FILE        write one line per frame (step time, fingertip error,\n"
    "                           contacts) to FILE\n"
    "  -v, --verbose            print those lines on the standard output as well\n"
    "  -h, --help               print this text\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

/*---------------------------------- command line ------------------------------------------------*/

typedef struct options_ {
  const char* resource_root;  /* resource tree root folder */
  const char* hand;           /* hand name, or NULL with a configuration file */
  const char* config_path;    /* hand system configuration file, or NULL */
  const char* recording_path; /* CSV recording */
  const char* joints_path;    /* joint angle CSV to write, or NULL */
  const char* frames_path;    /* per-frame lines to write, or NULL */
  int verbose;                /* non-zero: per-frame lines on the standard output */
  double max_mean_error_mm;   /* limit of the mean fingertip error (mm); negative: none */
} options;

static int usage_error(const char* message, const char* detail) {
  fprintf(stderr, "replay: %s%s\n\n%s", message, detail ? detail : "", kUsage);
  return 2;
}

/* The options that take a file path, and where each one's value goes. */
static const char** path_option(options* opt, const char* arg) {
  if (strcmp(arg, "--config") == 0) return &opt->config_path;
  if (strcmp(arg, "--joints-out") == 0) return &opt->joints_path;
  if (strcmp(arg, "--frames-out") == 0) return &opt->frames_path;
  return NULL;
}

static int parse_error_limit(const char* value, options* opt) {
  char* end = NULL;
  errno = 0;
  const double mm = strtod(value, &end);
  if (end == value || *end != '\0' || errno != 0 || !(mm >= 0.0) || isinf(mm)) {
    return usage_error("--max-mean-error-mm needs a non-negative number, got: ", value);
  }
  opt->max_mean_error_mm = mm;
  return 0;
}

/* 0 on success, 2 (usage error) or -1 (help printed) otherwise. */
static int parse_options(int argc, char** argv, options* opt) {
  const char* positional[3] = {NULL, NULL, NULL};
  int count = 0;
  opt->max_mean_error_mm = -1.0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      fputs(kUsage, stdout);
      return -1;
    }
    if (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0) {
      opt->verbose = 1;
      continue;
    }
    const char** path = path_option(opt, arg);
    if (path || strcmp(arg, "--max-mean-error-mm") == 0) {
      if (i + 1 >= argc) return usage_error("missing value after ", arg);
      const char* value = argv[++i];
      if (!path) {
        if (parse_error_limit(value, opt) != 0) return 2;
      } else if (value[0] == '\0') {
        return usage_error("a file path must follow ", arg);
      } else {
        *path = value;
      }
      continue;
    }
    if (arg[0] == '-' && arg[1] == '-') return usage_error("unknown option: ", arg);
    if (count == 3) return usage_error("too many arguments: ", arg);
    positional[count++] = arg;
  }
  const int wanted = opt->config_path ? 2 : 3;
  if (count != wanted) {
    return usage_error(opt->config_path ? "expected RESOURCE_ROOT and RECORDING"
                                        : "expected RESOURCE_ROOT, HAND and RECORDING",
                       NULL);
  }
  opt->resource_root = positional[0];
  opt->hand = opt->config_path ? NULL : positional[1];
  opt->recording_path = positional[wanted - 1];
  return 0;
}

/*---------------------------------- recording ---------------------------------------------------*/

typedef struct recording_ {
  vh_glove_frame* frames; /* frames in file order; source, struct_size and abi_version set */
  size_t count;           /* frames held */
  size_t* lines;          /* line number of each frame in the file, for messages */
} recording;

static void free_recording(recording* rec) {
  free(rec->frames);
  free(rec->lines);
  rec->frames = NULL;
  rec->lines = NULL;
  rec->count = 0;
}

/* The whole file as one zero-terminated buffer holding *size bytes, or NULL
 * with errno set (the reading error itself, such as EISDIR for a folder). */
static char* read_whole_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t capacity = 1 << 16;
  char* text = malloc(capacity);
  *size = 0;
  while (text) {
    if (*size + 1 >= capacity) {
      char* grown = realloc(text, capacity * 2);
      if (!grown) {
        free(text);
        text = NULL;
        errno = ENOMEM;
        break;
      }
      text = grown;
      capacity *= 2;
    }
    errno = 0;
    const size_t got = fread(text + *size, 1, capacity - 1 - *size, f);
    *size += got;
    if (got == 0) {
      if (ferror(f)) {
        const int error = errno ? errno : EIO;
        free(text);
        text = NULL;
        errno = error;
      }
      break;
    }
  }
  const int error = errno;
  fclose(f);
  if (!text) {
    errno = error;
    return NULL;
  }
  text[*size] = '\0';
  return text;
}

/* 1 when the text holds no NUL byte; else prints where the first one is. A
 * NUL would end the line it sits in, and with it the rest of the file. */
static int check_no_nul(const char* path, const char* text, size_t size) {
  const char* nul = memchr(text, '\0', size);
  if (!nul) return 1;
  size_t line_no = 1;
  for (const char* c = text; c < nul; ++c) line_no += *c == '\n';
  fprintf(stderr, "replay: %s:%zu: the recording holds a NUL byte; it is not a CSV text file\n",
          path, line_no);
  return 0;
}

/* The next line at *cursor without its line end ("\n" or "\r\n"), cut off in
 * place; NULL after the last line. */
static char* next_line(char** cursor) {
  char* line = *cursor;
  if (!line || *line == '\0') return NULL;
  char* newline = strchr(line, '\n');
  *cursor = newline ? newline + 1 : NULL;
  if (newline) *newline = '\0';
  const size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\r') line[len - 1] = '\0';
  return line;
}

/* Splits a line at ',' in place; returns the field count (at most max + 1,
 * so that a line with too many fields is noticed). */
static int split_fields(char* line, char** fields, int max) {
  int n = 0;
  char* p = line;
  for (;;) {
    if (n <= max) fields[n] = p;
    ++n;
    char* comma = strchr(p, ',');
    if (!comma) break;
    *comma = '\0';
    p = comma + 1;
  }
  return n;
}

/* Trims blanks on both sides, in place. */
static char* trim(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  char* e = s + strlen(s);
  while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
  *e = '\0';
  return s;
}

/* The expected name of column `index`. */
static void column_name(int index, char* out, size_t size) {
  static const char* const kLeading[4] = {"timestamp", "side", "local_tip_mask", "world_tip_mask"};
  if (index < 4) {
    snprintf(out, size, "%s", kLeading[index]);
    return;
  }
  const int pose = (index - 4) / POSE_FIELDS, field = (index - 4) % POSE_FIELDS;
  if (pose == 0) {
    snprintf(out, size, "root_%s", kPoseFieldNames[field]);
  } else {
    const int finger = (pose - 1) % VH_FINGER_COUNT;
    snprintf(out, size, "%s_%s_%s", pose <= VH_FINGER_COUNT ? "local" : "world",
             kFingerNames[finger], kPoseFieldNames[field]);
  }
}

static int parse_double(const char* text, double* out) {
  char* end = NULL;
  if (text[0] == '\0') return 0;
  errno = 0;
  *out = strtod(text, &end);
  return *end == '\0' && errno != ERANGE;
}

static int parse_mask(const char* text, uint32_t* out) {
  char* end = NULL;
  if (text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (*end != '\0' || errno != 0 || value > UINT32_MAX) return 0;
  *out = (uint32_t)value;
  return 1;
}

/* Where a recording line is read from, for messages. */
typedef struct line_place_ {
  const char* path; /* recording file */
  size_t line_no;   /* line number in it, from 1 */
} line_place;

/* Splits a record line into its trimmed fields; 0 (printed) when it does not
 * have exactly RECORD_FIELDS of them. */
static int split_record(const line_place* at, char* line, char* fields[RECORD_FIELDS + 1]) {
  const int n = split_fields(line, fields, RECORD_FIELDS);
  if (n != RECORD_FIELDS) {
    fprintf(stderr, "replay: %s:%zu: expected %d fields, found %d\n", at->path, at->line_no,
            RECORD_FIELDS, n);
    return 0;
  }
  for (int i = 0; i < n; ++i) fields[i] = trim(fields[i]);
  return 1;
}

/* 1 when the header names every column as expected; else prints the first
 * column that differs. */
static int check_header(const line_place* at, char* const fields[RECORD_FIELDS]) {
  for (int i = 0; i < RECORD_FIELDS; ++i) {
    char name[32];
    column_name(i, name, sizeof name);
    if (strcmp(fields[i], name) != 0) {
      fprintf(stderr, "replay: %s:%zu: column %d is \"%s\", expected \"%s\"\n", at->path,
              at->line_no, i + 1, fields[i], name);
      return 0;
    }
  }
  return 1;
}

/* A new frame at the end of the recording, its header set; NULL (printed)
 * when out of memory. */
static vh_glove_frame* append_frame(const line_place* at, recording* rec, size_t* capacity) {
  if (rec->count == *capacity) {
    const size_t grown = *capacity ? *capacity * 2 : 1024;
    vh_glove_frame* frames = realloc(rec->frames, grown * sizeof *frames);
    if (frames) rec->frames = frames;
    size_t* lines = realloc(rec->lines, grown * sizeof *lines);
    if (lines) rec->lines = lines;
    if (!frames || !lines) {
      fprintf(stderr, "replay: out of memory reading %s\n", at->path);
      return NULL;
    }
    *capacity = grown;
  }
  vh_glove_frame* frame = &rec->frames[rec->count];
  memset(frame, 0, sizeof *frame);
  frame->struct_size = (uint32_t)sizeof *frame;
  frame->abi_version = VH_ABI_VERSION_MAJOR;
  frame->source.data = "replay";
  frame->source.size = 6;
  rec->lines[rec->count++] = at->line_no;
  return frame;
}

/* Fills a frame from its fields; returns -1, or the index of the first field
 * that does not read. The pose columns fill root, local_tips and world_tips
 * in their order. */
static int parse_frame(char* const fields[RECORD_FIELDS], vh_glove_frame* frame) {
  if (!parse_double(fields[0], &frame->timestamp) || !isfinite(frame->timestamp)) return 0;
  if (strcmp(fields[1], "right") == 0) {
    frame->side = VH_SIDE_RIGHT;
  } else if (strcmp(fields[1], "left") == 0) {
    frame->side = VH_SIDE_LEFT;
  } else {
    return 1;
  }
  if (!parse_mask(fields[2], &frame->local_tip_mask)) return 2;
  if (!parse_mask(fields[3], &frame->world_tip_mask)) return 3;
  for (int i = 4; i < RECORD_FIELDS; ++i) {
    const int pose = (i - 4) / POSE_FIELDS, field = (i - 4) % POSE_FIELDS;
    vh_pose* p = pose == 0                 ? &frame->root
                 : pose <= VH_FINGER_COUNT ? &frame->local_tips[pose - 1]
                                           : &frame->world_tips[pose - 1 - VH_FINGER_COUNT];
    double* slot = field < 3 ? &p->position[field] : &p->rotation[field - 3];
    if (!parse_double(fields[i], slot)) return i;
  }
  return -1;
}

/* Reads one frame line into a new frame; 0 (printed) on failure. */
static int read_frame(const line_place* at, char* const fields[RECORD_FIELDS], recording* rec,
                      size_t* capacity) {
  vh_glove_frame* frame = append_frame(at, rec, capacity);
  if (!frame) return 0;
  const int bad = parse_frame(fields, frame);
  if (bad < 0) return 1;
  char name[32];
  column_name(bad, name, sizeof name);
  fprintf(stderr, "replay: %s:%zu: invalid %s value \"%s\"\n", at->path, at->line_no, name,
          fields[bad]);
  return 0;
}

/* Reads the header and the frames of a recording's text, which it cuts up in
 * place; 0 (printed) on failure. */
static int parse_recording(const char* path, char* text, recording* rec) {
  line_place at = {path, 0};
  size_t capacity = 0;
  int header_seen = 0;
  char* cursor = text;
  for (char* line; (line = next_line(&cursor)) != NULL;) {
    ++at.line_no;
    line = trim(line);
    if (line[0] == '\0' || line[0] == '#') continue;
    char* fields[RECORD_FIELDS + 1];
    if (!split_record(&at, line, fields)) return 0;
    if (header_seen) {
      if (!read_frame(&at, fields, rec, &capacity)) return 0;
    } else {
      if (!check_header(&at, fields)) return 0;
      header_seen = 1;
    }
  }
  if (!header_seen) {
    fprintf(stderr, "replay: %s: the recording is empty (no header line)\n", path);
    return 0;
  }
  if (rec->count == 0) {
    fprintf(stderr, "replay: %s: the recording has no frames\n", path);
    return 0;
  }
  return 1;
}

/* Reads a recording; on failure prints why and returns 0. */
static int read_recording(const char* path, recording* rec) {
  size_t size = 0;
  char* text = read_whole_file(path, &size);
  if (!text) {
    fprintf(stderr, "replay: cannot read recording %s: %s\n", path, strerror(errno));
    return 0;
  }
  const int ok = check_no_nul(path, text, size) && parse_recording(path, text, rec);
  free(text);
  if (!ok) free_recording(rec);
  return ok;
}

/*---------------------------------- statistics --------------------------------------------------*/

static double now_us(void) {
#if defined(_WIN32)
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart * 1e6 / (double)frequency.QuadPart;
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec * 1e-3;
#endif
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Median of values sorted in ascending order (the mean of the two middle
 * values for an even count). */
static double median_of_sorted(const double* values, size_t n) {
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

/* Percentile p (0 to 100) of values sorted in ascending order, by the
 * nearest-rank rule: the smallest value that at least p percent of the
 * values do not exceed. */
static double percentile_of_sorted(const double* values, size_t n, double p) {
  size_t rank = (size_t)ceil(p / 100.0 * (double)n);
  if (rank < 1) rank = 1;
  return values[rank - 1];
}

/*---------------------------------- replay ------------------------------------------------------*/

static const char* side_name(int32_t side) {
  return side == VH_SIDE_LEFT ? "left" : "right";
}

/* Skeleton node index of each finger's tip; -1 where the hand has none. */
static void find_tip_nodes(vh_engine engine, int64_t tip_nodes[VH_FINGER_COUNT]) {
  const uint64_t count = vh_engine_skeleton_node_count(engine);
  for (int i = 0; i < VH_FINGER_COUNT; ++i) {
    tip_nodes[i] = -1;
    for (uint64_t k = 0; k < count; ++k) {
      const char* name = vh_engine_skeleton_node_name(engine, k);
      if (name && strcmp(name, kTipNodeNames[i]) == 0) {
        tip_nodes[i] = (int64_t)k;
        break;
      }
    }
  }
}

/* What the run learns about one side of the hand from its frames. */
typedef struct side_record_ {
  size_t frames;             /* frames of this side */
  const char** joint_names;  /* joint names of the side (owned by the engine), NULL until
                              * its first frame */
  size_t joint_count;        /* entries of joint_names */
  uint64_t physics_steps;    /* the side's simulation steps after its last frame */
  const char* physics_model; /* the side's simulation model (owned by the engine), or NULL */
} side_record;

/* Joint angles of every frame, kept for --joints-out. */
typedef struct joint_log_ {
  double* values;  /* frame k's joint_count[k] angles (rad) start at offset[k] */
  size_t* offset;  /* per frame */
  size_t* count;   /* joints per frame */
  size_t size;     /* doubles held at values */
  size_t capacity; /* doubles available at values */
} joint_log;

typedef struct replay_state_ {
  vh_engine engine;
  double* joints;           /* caller joint buffer */
  size_t joint_capacity;    /* doubles at joints */
  vh_skeleton_node* nodes;  /* caller skeleton buffer */
  size_t node_capacity;     /* nodes at nodes */
  double* step_us;          /* step time of each frame (us) */
  double* tip_errors_m;     /* every fingertip error measured (m), VH_FINGER_COUNT per frame
                             * at most */
  size_t tip_error_count;   /* entries of tip_errors_m */
  int skeleton_supported;   /* 0 once the hand reports no skeleton */
  int physics;              /* some frame's side played its joints through a simulation */
  uint64_t contacts;        /* contacts summed over the frames (each frame's count after its
                             * last simulation step) */
  int most_contacts;        /* most contacts after one frame */
  size_t frames_in_contact; /* frames that ended with at least one contact */
  side_record sides[2];     /* indexed by VH_SIDE_RIGHT and VH_SIDE_LEFT */
  joint_log joint_log;      /* only with --joints-out */
  int keep_joints;          /* non-zero: fill joint_log */
  FILE* frame_sinks[2];     /* where the per-frame lines go */
  int frame_sink_count;     /* entries of frame_sinks */
} replay_state;

static int engine_failure(vh_engine engine, const char* what, const recording* rec, size_t k,
                          vh_status status) {
  fprintf(stderr, "replay: frame %zu (line %zu): %s failed: %s (%s)\n", k, rec->lines[k], what,
          vh_engine_last_error(engine), vh_status_message(status));
  return 0;
}

static int out_of_memory(void) {
  fprintf(stderr, "replay: out of memory\n");
  return 0;
}

/* Grows a caller buffer to `needed` elements; 0 when out of memory. */
static int grow_joints(replay_state* st, size_t needed) {
  if (needed <= st->joint_capacity) return 1;
  double* grown = realloc(st->joints, needed * sizeof *grown);
  if (!grown) return 0;
  st->joints = grown;
  st->joint_capacity = needed;
  return 1;
}

static int grow_nodes(replay_state* st, size_t needed) {
  if (needed <= st->node_capacity) return 1;
  vh_skeleton_node* grown = realloc(st->nodes, needed * sizeof *grown);
  if (!grown) return 0;
  st->nodes = grown;
  st->node_capacity = needed;
  return 1;
}

/* Fingertip errors of one frame. */
typedef struct frame_errors_ {
  double sum_m; /* sum of the frame's fingertip errors (m) */
  double max_m; /* largest of them (m) */
  size_t count; /* fingertips measured */
} frame_errors;

/* Steps frame k into `out`, growing the joint buffer once when the side has
 * more joints than it holds; 0 on failure (printed). */
static int step_frame(replay_state* st, const recording* rec, size_t k, vh_joint_output* out) {
  const vh_glove_frame* frame = &rec->frames[k];
  memset(out, 0, sizeof *out);
  out->struct_size = (uint32_t)sizeof *out;
  out->abi_version = VH_ABI_VERSION_MAJOR;
  out->joints = st->joints;
  out->joint_capacity = st->joint_capacity;

  double t0 = now_us();
  vh_status status = vh_engine_step(st->engine, frame, out);
  double t1 = now_us();
  if (status == VH_STATUS_OUTPUT_BUFFER_TOO_SMALL && out->joint_count > st->joint_capacity) {
    if (!grow_joints(st, (size_t)out->joint_count)) return out_of_memory();
    out->joints = st->joints;
    out->joint_capacity = st->joint_capacity;
    t0 = now_us();
    status = vh_engine_step(st->engine, frame, out);
    t1 = now_us();
  }
  if (status != VH_STATUS_OK) return engine_failure(st->engine, "step", rec, k, status);
  st->step_us[k] = t1 - t0;
  return 1;
}

/* The joint names of the side just stepped, the first time it is; 0 when out
 * of memory. The names stay owned by the engine. */
static int learn_side(replay_state* st, int32_t side) {
  side_record* s = &st->sides[side];
  ++s->frames;
  if (s->joint_names) return 1;
  s->joint_count = (size_t)vh_engine_joint_count(st->engine);
  s->joint_names = malloc((s->joint_count + 1) * sizeof *s->joint_names);
  if (!s->joint_names) return out_of_memory();
  for (size_t j = 0; j < s->joint_count; ++j) {
    const char* name = vh_engine_joint_name(st->engine, j);
    s->joint_names[j] = name ? name : "?";
  }
  s->physics_model = vh_engine_physics_model_path(st->engine);
  return 1;
}

/* Appends a frame's joint angles to the joint log; 0 when out of memory. */
static int log_joints(joint_log* log, size_t k, const vh_joint_output* out) {
  const size_t n = (size_t)out->joint_count;
  if (log->size + n > log->capacity) {
    size_t grown = log->capacity ? log->capacity : 4096;
    while (grown < log->size + n) grown *= 2;
    double* values = realloc(log->values, grown * sizeof *values);
    if (!values) return out_of_memory();
    log->values = values;
    log->capacity = grown;
  }
  memcpy(log->values + log->size, out->joints, n * sizeof *out->joints);
  log->offset[k] = log->size;
  log->count[k] = n;
  log->size += n;
  return 1;
}

/* The fingertip targets of the step just made; 0 on failure (printed). */
static int read_targets(const replay_state* st, const recording* rec, size_t k,
                        vh_target_output* target) {
  memset(target, 0, sizeof *target);
  target->struct_size = (uint32_t)sizeof *target;
  target->abi_version = VH_ABI_VERSION_MAJOR;
  const vh_status status = vh_engine_get_last_target(st->engine, target);
  if (status != VH_STATUS_OK)
    return engine_failure(st->engine, "reading the targets", rec, k, status);
  return 1;
}

/* Distance of each configured fingertip (skeleton tip node) from its target,
 * both relative to the robot wrist. A hand without a skeleton measures
 * nothing, and is not asked again. 0 on failure (printed). */
static int measure_tip_errors(replay_state* st, const recording* rec, size_t k,
                              const vh_target_output* target, frame_errors* errors) {
  memset(errors, 0, sizeof *errors);
  if (!st->skeleton_supported) return 1;
  if (!grow_nodes(st, (size_t)vh_engine_skeleton_node_count(st->engine))) return out_of_memory();
  vh_skeleton_pose_output skel;
  memset(&skel, 0, sizeof skel);
  skel.struct_size = (uint32_t)sizeof skel;
  skel.abi_version = VH_ABI_VERSION_MAJOR;
  skel.nodes = st->nodes;
  skel.node_capacity = st->node_capacity;
  const vh_status status = vh_engine_get_last_skeleton_pose(st->engine, &skel);
  if (status == VH_STATUS_NOT_IMPLEMENTED) {
    st->skeleton_supported = 0;
    return 1;
  }
  if (status != VH_STATUS_OK)
    return engine_failure(st->engine, "reading the skeleton", rec, k, status);

  int64_t tip_nodes[VH_FINGER_COUNT];
  find_tip_nodes(st->engine, tip_nodes);
  for (int i = 0; i < VH_FINGER_COUNT; ++i) {
    if (!(target->finger_mask & (1u << i)) || tip_nodes[i] < 0) continue;
    const double* tip = st->nodes[tip_nodes[i]].position;
    const double* goal = target->local_targets[i].position;
    const double dx = tip[0] - goal[0], dy = tip[1] - goal[1], dz = tip[2] - goal[2];
    const double e = sqrt(dx * dx + dy * dy + dz * dz);
    errors->sum_m += e;
    if (e > errors->max_m) errors->max_m = e;
    ++errors->count;
    st->tip_errors_m[st->tip_error_count++] = e;
  }
  return 1;
}

/* The physics counters after the frame's step, -1 for a side without
 * physics: the contact count is that of the step's last simulation step, the
 * step count runs from creation. */
static int count_physics(replay_state* st, int32_t side) {
  if (!vh_engine_physics_enabled(st->engine)) return -1;
  st->physics = 1;
  const int contacts = (int)vh_engine_physics_contact_count(st->engine);
  st->contacts += (uint64_t)contacts;
  if (contacts > st->most_contacts) st->most_contacts = contacts;
  if (contacts > 0) ++st->frames_in_contact;
  st->sides[side].physics_steps = vh_engine_physics_step_count(st->engine);
  return contacts;
}

static void print_joint_names(FILE* f, const side_record* s, int32_t side) {
  fprintf(f, "joints of the %s hand (%zu):", side_name(side), s->joint_count);
  for (size_t j = 0; j < s->joint_count; ++j) fprintf(f, " %s", s->joint_names[j]);
  fprintf(f, "\n");
}

static void print_frame_line(FILE* f, const replay_state* st, const vh_glove_frame* frame,
                             int32_t side, size_t k, const frame_errors* errors, int contacts) {
  fprintf(f, "frame %5zu  t %8.4f s  %-5s  step %8.1f us", k, frame->timestamp, side_name(side),
          st->step_us[k]);
  if (errors->count > 0) {
    fprintf(f, "  tip error mean %6.2f max %6.2f mm", 1e3 * errors->sum_m / (double)errors->count,
            1e3 * errors->max_m);
  }
  if (contacts >= 0) fprintf(f, "  contacts %d", contacts);
  fprintf(f, "\n");
}

/* Steps frame k, measures its fingertip error and counts its contacts; 0 on
 * failure (printed). */
static int replay_frame(replay_state* st, const recording* rec, size_t k) {
  vh_joint_output out;
  if (!step_frame(st, rec, k, &out)) return 0;
  const int first_of_side = st->sides[out.side].frames == 0;
  if (!learn_side(st, out.side)) return 0;
  if (st->keep_joints && !log_joints(&st->joint_log, k, &out)) return 0;
  vh_target_output target;
  if (!read_targets(st, rec, k, &target)) return 0;
  frame_errors errors;
  if (!measure_tip_errors(st, rec, k, &target, &errors)) return 0;
  const int contacts = count_physics(st, out.side);
  for (int i = 0; i < st->frame_sink_count; ++i) {
    FILE* f = st->frame_sinks[i];
    if (first_of_side) print_joint_names(f, &st->sides[out.side], out.side);
    print_frame_line(f, st, &rec->frames[k], out.side, k, &errors, contacts);
  }
  return 1;
}

/*---------------------------------- joint angle file --------------------------------------------*/

/* The columns of the joint angle file: the joint names of the side seen
 * first, then those of the other side that the first does not have. */
typedef struct joint_columns_ {
  const char** names; /* name of each joint column */
  size_t width;       /* joint columns */
  size_t* of_side[2]; /* column of each joint of each side */
} joint_columns;

static void free_joint_columns(joint_columns* c) {
  free(c->names);
  free(c->of_side[0]);
  free(c->of_side[1]);
}

/* 0 when out of memory. */
static int plan_joint_columns(const replay_state* st, int32_t first, joint_columns* c) {
  memset(c, 0, sizeof *c);
  const int32_t order[2] = {first, (int32_t)!first};
  c->names = malloc((st->sides[0].joint_count + st->sides[1].joint_count + 1) * sizeof *c->names);
  if (!c->names) return 0;
  for (int i = 0; i < 2; ++i) {
    const side_record* s = &st->sides[order[i]];
    size_t* column = malloc((s->joint_count + 1) * sizeof *column);
    if (!column) return 0;
    c->of_side[order[i]] = column;
    for (size_t j = 0; j < s->joint_count; ++j) {
      column[j] = c->width;
      for (size_t n = 0; n < c->width; ++n) {
        if (strcmp(c->names[n], s->joint_names[j]) == 0) column[j] = n;
      }
      if (column[j] == c->width) c->names[c->width++] = s->joint_names[j];
    }
  }
  return 1;
}

/* Writes the header and one line per frame; 0 when out of memory. Cells of
 * joints that the frame's side does not have stay empty. */
static int write_joint_table(FILE* f, const joint_columns* c, const replay_state* st,
                             const recording* rec) {
  double* row = malloc((c->width + 1) * sizeof *row);
  if (!row) return 0;
  fputs("timestamp,side", f);
  for (size_t n = 0; n < c->width; ++n) fprintf(f, ",%s", c->names[n]);
  fputs("\n", f);
  for (size_t k = 0; k < rec->count; ++k) {
    const int32_t side = rec->frames[k].side;
    /* NaN marks an empty cell: the engine hands out finite angles only. */
    for (size_t n = 0; n < c->width; ++n) row[n] = NAN;
    const double* values = st->joint_log.values + st->joint_log.offset[k];
    for (size_t j = 0; j < st->joint_log.count[k]; ++j) row[c->of_side[side][j]] = values[j];
    fprintf(f, "%.9g,%s", rec->frames[k].timestamp, side_name(side));
    for (size_t n = 0; n < c->width; ++n) {
      if (isnan(row[n])) {
        fputs(",", f);
      } else {
        fprintf(f, ",%.9g", row[n]);
      }
    }
    fputs("\n", f);
  }
  free(row);
  return 1;
}

/* Writes the joint angle file of the whole run; on failure prints why,
 * removes what was written and returns 0. */
static int write_joint_file(const char* path, const replay_state* st, const recording* rec) {
  joint_columns columns;
  if (!plan_joint_columns(st, rec->frames[0].side, &columns)) {
    free_joint_columns(&columns);
    return out_of_memory();
  }
  FILE* f = fopen(path, "w");
  if (!f) {
    fprintf(stderr, "replay: cannot write %s: %s\n", path, strerror(errno));
    free_joint_columns(&columns);
    return 0;
  }
  int ok = write_joint_table(f, &columns, st, rec);
  free_joint_columns(&columns);
  if (!ok) out_of_memory();
  const int write_error = ferror(f);
  if (fclose(f) != 0 || write_error) {
    fprintf(stderr, "replay: cannot write %s\n", path);
    ok = 0;
  }
  if (!ok) remove(path);
  return ok;
}

/*---------------------------------- run ---------------------------------------------------------*/

static vh_string_view view_of(const char* text) {
  vh_string_view v;
  v.data = text;
  v.size = text ? strlen(text) : 0;
  return v;
}

/* Creates the SDK and the engine of the options; 0 on failure (printed). */
static int create_engine(const options* opt, vh_sdk* sdk, vh_engine* engine) {
  vh_sdk_options sdk_options;
  memset(&sdk_options, 0, sizeof sdk_options);
  sdk_options.struct_size = (uint32_t)sizeof sdk_options;
  sdk_options.abi_version = VH_ABI_VERSION_MAJOR;
  sdk_options.resource_root = view_of(opt->resource_root);
  vh_status status = vh_sdk_create(&sdk_options, sdk);
  if (status != VH_STATUS_OK) {
    fprintf(stderr, "replay: cannot open the resource tree: %s (%s)\n", vh_last_error(),
            vh_status_message(status));
    return 0;
  }
  if (opt->config_path) {
    vh_engine_options engine_options;
    memset(&engine_options, 0, sizeof engine_options);
    engine_options.struct_size = (uint32_t)sizeof engine_options;
    engine_options.abi_version = VH_ABI_VERSION_MAJOR;
    engine_options.config_path = view_of(opt->config_path);
    status = vh_engine_create(&engine_options, engine);
    if (status != VH_STATUS_OK) {
      fprintf(stderr, "replay: cannot create the engine for %s: %s (%s)\n", opt->config_path,
              vh_last_error(), vh_status_message(status));
      return 0;
    }
    return 1;
  }
  status = vh_sdk_create_engine(*sdk, view_of(opt->hand), view_of(NULL), engine);
  if (status != VH_STATUS_OK) {
    fprintf(stderr, "replay: cannot create the engine for hand %s: %s (%s)\n", opt->hand,
            vh_sdk_last_error(*sdk), vh_status_message(status));
    return 0;
  }
  return 1;
}

/* The buffers of a run over `frames` frames; 0 when out of memory. */
static int prepare_run(replay_state* st, const options* opt, size_t frames) {
  st->skeleton_supported = 1;
  st->keep_joints = opt->joints_path != NULL;
  st->step_us = malloc(frames * sizeof *st->step_us);
  st->tip_errors_m = malloc(frames * VH_FINGER_COUNT * sizeof *st->tip_errors_m);
  if (!st->step_us || !st->tip_errors_m) return out_of_memory();
  if (!grow_joints(st, (size_t)vh_engine_joint_count(st->engine) + 1)) return out_of_memory();
  if (st->keep_joints) {
    st->joint_log.offset = malloc(frames * sizeof *st->joint_log.offset);
    st->joint_log.count = malloc(frames * sizeof *st->joint_log.count);
    if (!st->joint_log.offset || !st->joint_log.count) return out_of_memory();
  }
  return 1;
}

/* Opens the per-frame outputs; 0 on failure (printed). */
static int open_frame_sinks(replay_state* st, const options* opt, FILE** frames_file) {
  if (opt->verbose) st->frame_sinks[st->frame_sink_count++] = stdout;
  if (!opt->frames_path) return 1;
  *frames_file = fopen(opt->frames_path, "w");
  if (!*frames_file) {
    fprintf(stderr, "replay: cannot write %s: %s\n", opt->frames_path, strerror(errno));
    return 0;
  }
  st->frame_sinks[st->frame_sink_count++] = *frames_file;
  return 1;
}

static int close_frames_file(FILE* f, const char* path) {
  if (!f) return 1;
  const int write_error = ferror(f);
  if (fclose(f) != 0 || write_error) {
    fprintf(stderr, "replay: cannot write %s\n", path);
    return 0;
  }
  return 1;
}

static void print_frames_line(const replay_state* st, const recording* rec) {
  const double seconds = rec->frames[rec->count - 1].timestamp - rec->frames[0].timestamp;
  const side_record* right = &st->sides[VH_SIDE_RIGHT];
  const side_record* left = &st->sides[VH_SIDE_LEFT];
  printf("frames           %zu", rec->count);
  if (left->frames == 0 || right->frames == 0) {
    printf(" of the %s hand", side_name(right->frames ? VH_SIDE_RIGHT : VH_SIDE_LEFT));
  } else {
    printf(" (%zu of the right hand, %zu of the left)", right->frames, left->frames);
  }
  printf(", %.3f s of glove time\n", seconds);
}

static void print_physics_lines(const replay_state* st) {
  const uint64_t steps = st->sides[0].physics_steps + st->sides[1].physics_steps;
  printf("physics          %llu simulation steps\n", (unsigned long long)steps);
  for (int32_t side = 0; side < 2; ++side) {
    const char* model = st->sides[side].physics_model;
    if (st->sides[side].frames > 0)
      printf("physics model    %s (%s hand)\n", model ? model : "(none)", side_name(side));
  }
  printf(
      "contacts         %llu summed over the frames, at most %d in one frame, %zu frames with "
      "any\n                 (a frame counts the contacts after its last simulation step)\n",
      (unsigned long long)st->contacts, st->most_contacts, st->frames_in_contact);
}

/* Prints the summary of the run; returns the mean fingertip error (mm), or a
 * negative value when none was measured. */
static double print_summary(const options* opt, replay_state* st, const recording* rec) {
  printf("velmo_hand       %s\n", vh_library_version());
  printf("hand             %s\n", opt->config_path ? opt->config_path : opt->hand);
  printf("recording        %s\n", opt->recording_path);
  print_frames_line(st, rec);
  qsort(st->step_us, rec->count, sizeof *st->step_us, compare_doubles);
  printf("step time        median %.1f us, 99th percentile %.1f us\n",
         median_of_sorted(st->step_us, rec->count),
         percentile_of_sorted(st->step_us, rec->count, 99.0));
  double mean_mm = -1.0;
  const size_t n = st->tip_error_count;
  if (n > 0) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += st->tip_errors_m[i];
    mean_mm = 1e3 * sum / (double)n;
    qsort(st->tip_errors_m, n, sizeof *st->tip_errors_m, compare_doubles);
    printf("fingertip error  mean %.3f mm, 95th percentile %.3f mm, largest %.3f mm\n", mean_mm,
           1e3 * percentile_of_sorted(st->tip_errors_m, n, 95.0), 1e3 * st->tip_errors_m[n - 1]);
  } else {
    printf("fingertip error  not available (the hand has no skeleton fingertips)\n");
  }
  if (st->physics) print_physics_lines(st);
  if (opt->joints_path) printf("joint angles     %s\n", opt->joints_path);
  if (opt->frames_path) printf("frame lines      %s\n", opt->frames_path);
  return mean_mm;
}

/* 1 when the mean error keeps the limit of --max-mean-error-mm (or there is
 * none); else prints why and returns 0. */
static int check_error_limit(const options* opt, double mean_mm) {
  if (opt->max_mean_error_mm < 0.0) return 1;
  if (mean_mm < 0.0) {
    fprintf(stderr, "replay: --max-mean-error-mm given, but no fingertip error was measured\n");
    return 0;
  }
  if (!(mean_mm <= opt->max_mean_error_mm)) {
    fprintf(stderr, "replay: mean fingertip error %.3f mm exceeds %.3f mm\n", mean_mm,
            opt->max_mean_error_mm);
    return 0;
  }
  return 1;
}

static void free_state(replay_state* st) {
  free(st->joints);
  free(st->nodes);
  free(st->step_us);
  free(st->tip_errors_m);
  free(st->sides[0].joint_names);
  free(st->sides[1].joint_names);
  free(st->joint_log.values);
  free(st->joint_log.offset);
  free(st->joint_log.count);
}

/* Creates the SDK and the engine, replays every frame, prints the summary
 * and writes the joint angle file; returns the exit status. */
static int run(const options* opt, const recording* rec, replay_state* st, vh_sdk* sdk) {
  if (!create_engine(opt, sdk, &st->engine) || !prepare_run(st, opt, rec->count)) return 1;
  FILE* frames_file = NULL;
  int ok = open_frame_sinks(st, opt, &frames_file);
  for (size_t k = 0; k < rec->count && ok; ++k) ok = replay_frame(st, rec, k);
  ok = close_frames_file(frames_file, opt->frames_path) && ok;
  if (!ok) return 1;
  if (opt->joints_path && !write_joint_file(opt->joints_path, st, rec)) return 1;
  const double mean_mm = print_summary(opt, st, rec);
  return check_error_limit(opt, mean_mm) ? 0 : 1;
}

int main(int argc, char** argv) {
  options opt;
  memset(&opt, 0, sizeof opt);
  const int parsed = parse_options(argc, argv, &opt);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  recording rec;
  memset(&rec, 0, sizeof rec);
  if (!read_recording(opt.recording_path, &rec)) return 1;

  vh_sdk sdk = NULL;
  replay_state st;
  memset(&st, 0, sizeof st);
  const int exit_code = run(&opt, &rec, &st, &sdk);

  vh_engine_destroy(st.engine);
  vh_sdk_destroy(sdk);
  free_state(&st);
  free_recording(&rec);
  return exit_code;
}
