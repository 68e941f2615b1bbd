// Typings of the native add-on.

/** The summary that readFile and getBounds return, as text; JSON.parse gives this shape. */
export interface Summary {
  /** Pixels per job unit the job was drawn at (raised to the header's density floor). */
  scale: number;
  /** The header's "offset". */
  offset: { x: number; y: number };
  /** The header's "start". */
  start: { x: number; y: number };
  /** Bounds of the lit toolpath in job units; 9999 / -9999 when the job has no lit move. */
  bounds: { left: number; top: number; right: number; bottom: number };
  /** The header's declared "size" (not the canvas size). */
  size: { w: number; h: number };
  /** Lines of the job file (saturates at 2147483647). */
  totalLines: number;
  /** Estimated running time in seconds. */
  totalTime: number;
  buildVersion: number;
}

/** A setting of both axes: one number for both, or one per axis. */
export type AxesSetting = number | { x?: number; y?: number };

/**
 * The controller the firmware time model times for, in its units (mm, mm/min,
 * mm/s²). Every key is optional and takes the default shown; every number must lie
 * within 1e-6 .. 1e9. See docs/time-model.md.
 */
export interface FirmwareMachine {
  /** Top speed of the X and Y axes, mm/min (GRBL $110, $111); 6000. */
  maxRate?: AxesSetting;
  /** Acceleration of the X and Y axes, mm/s² ($120, $121); 1000. */
  acceleration?: AxesSetting;
  /** Top speed of the Z axis, mm/min ($112); that of X and Y (the smaller). Z is planned in the standard dialect. */
  zMaxRate?: number;
  /** Acceleration of the Z axis, mm/s² ($122); that of X and Y (the smaller). */
  zAcceleration?: number;
  /** How far a corner may be rounded, mm ($11); 0.01. */
  junctionDeviation?: number;
  /** Steps per mm of both axes ($100, $101); 80. */
  stepsPerUnit?: number;
  /** Blocks in the planner buffer, an integer from 2 to 256; 16. */
  plannerBlocks?: number;
  /** What G4 P counts in the standard dialect: 's' (as GRBL) or 'ms'; 's'. */
  dwellUnit?: 's' | 'ms';
}

/**
 * Options of readFile and readFileAsync. Each call reads its own: a key left out
 * takes its default, whatever an earlier call gave. A key with a value it does not
 * take throws a TypeError with code `ERR_INVALID_ARG_VALUE` before anything changes.
 */
export interface JobOptions {
  /**
   * How the G-code lines are read: `'classic'` (the default), the host app's own
   * files, or `'standard'`, the common G-code of laser and CNC firmware (comments,
   * several G words a line, M5, arcs). See docs/dialects.md.
   */
  dialect?: 'classic' | 'standard';
  /**
   * The most pixels the preview may have, at least 4 (a 2 x 2 canvas); Infinity
   * (the default) means no limit. The job is drawn at the largest scale up to the
   * requested one whose canvas fits; the summary's `scale` says which.
   */
  maxPixels?: number;
  /**
   * What gives `totalTime`: `'classic'` (the default), the host app's own estimate,
   * or `'firmware'`, the job as a GRBL 1.1 style controller in laser mode would run
   * it, every move counted. Nothing else in the summary or the image changes.
   */
  timeModel?: 'classic' | 'firmware';
  /** The controller of the firmware time model; ignored by the classic one. */
  machine?: FirmwareMachine;
  /**
   * Standard dialect: what draws. `'laser'`: moves with power (S above 0 while M3/M4
   * is on); `'pen'`: G1, G2 and G3 moves while the tool is on and down (below the
   * highest Z the job's moves reach, or everywhere when the job has no Z lift), in
   * black; `'auto'` (the default): the laser when some move draws as a laser move,
   * else the pen. The summary's bounds are those of what draws.
   */
  tool?: 'auto' | 'laser' | 'pen';
  /**
   * Which way job Y grows in the picture: `'up'` puts the job's largest Y in the first
   * PNG row, `'down'` its smallest. Default: `'up'` in the standard dialect, `'down'` in
   * the classic one.
   */
  yAxis?: 'up' | 'down';
  /**
   * Standard dialect: the power that draws black, a finite number above 0, or `'auto'`
   * (the default), the largest S any drawn move uses. Gray is
   * 255 x (1 - min(S, maxPower) / maxPower).
   */
  maxPower?: number | 'auto';
}

/** One thing the last job said about itself (getWarnings). */
export interface JobWarning {
  /** `'NOTHING_DRAWN'`, `'NOT_READ'`, `'PREVIEW_SCALED'`, `'LONG_DWELL'`; more may come. */
  code: string;
  /** A sentence for a person. */
  message: string;
  /** The first line it concerns, 1-based; 0 when it concerns the whole job. */
  line: number;
  /** How many lines it concerns (1 for the whole job). */
  count: number;
}

/** The build number, 27. */
export function buildVersion(): number;

/**
 * Measures and draws the job file at `path` and returns the one-line JSON summary.
 * `scale` is in pixels per job unit; `drawMode` non-zero draws black anti-aliased lines.
 * Throws an Error with `code` and `path` (like Node's fs) when the file cannot be opened
 * (`ESPIPE` for a FIFO, a device or a file of procfs or sysfs), an Error with code
 * `ENOMEM` when memory runs out (the record then holds what a stopped job leaves, see
 * `ReadFileOptions.signal`), and a TypeError (`ERR_INVALID_ARG_TYPE`,
 * `ERR_INVALID_ARG_VALUE`) for bad options, before anything changes.
 * Like `save`, `getTotalTime`, `getBounds` and `lastSaveError`, throws an Error with
 * code `EBUSY` while an asynchronous call (readFileAsync, saveAsync, render, from any
 * thread) is running.
 */
export function readFile(path: string | Uint8Array, scale: number, drawMode?: number | boolean, options?: JobOptions): string;

/**
 * Writes the last job's preview as PNG and releases it.
 * Returns 0 when written; 79 when the file cannot be opened for writing (also a directory,
 * the empty path, a name over 255 bytes, a FIFO without a reader); 1001 when there is no
 * image; 1002 when writing failed; 1003 when the target is not a regular file, a character
 * device, a FIFO or a socket (a block device); another non-zero value for an encoder error
 * (83: out of memory). A replaced file keeps its permission bits and is synced to the disk
 * before it is put in place; a regular file is never written through a link, while a
 * character device, FIFO or socket is written through. A Buffer path is the name's bytes.
 * A path that is neither throws a TypeError with code `ERR_INVALID_ARG_TYPE` and keeps the image.
 * Why 79 or 1002: `lastSaveError()`.
 */
export function save(path: string | Uint8Array): number;

/** The Error of a save that a system call failed, as Node's fs makes it, with save's code. */
export interface SaveError extends Error {
  /** The system's code: `'EACCES'`, `'ENOENT'`, `'EROFS'`, `'ENOSPC'`, `'EISDIR'`, … */
  code: string;
  /** The call that failed: `'open'` (creating the file), `'write'` or `'rename'` (putting it in place). */
  syscall: string;
  /** libuv's (negative) error number. */
  errno: number;
  /** The path save was given. */
  path: string;
  /** What save returned: 79 (cannot open) or 1002 (write failed). */
  saveCode: number;
}

/**
 * The reason of the last save or saveAsync when a system call failed it; null after
 * one that wrote its file, had no image (1001) or failed in the encoder.
 */
export function lastSaveError(): SaveError | null;

/** Estimated running time of the last job in seconds. */
export function getTotalTime(): number;

/** The summary of the last job, as readFile returned it. */
export function getBounds(): string;

/**
 * The last job's warnings, in the order first noted; empty when there is nothing to say.
 * After readFileAsync, call it once the promise has settled.
 */
export function getWarnings(): JobWarning[];

/** Options of readFileAsync: readFile's, onProgress and signal. */
export interface ReadFileOptions extends JobOptions {
  /**
   * Called on the thread that made the call (the main thread, as a rule) with the fraction of the job done, over both passes:
   * first 0, then rising, at most once per 1 % and per 50 ms, last exactly 1.
   * Not called when the file cannot be opened. When it throws, it is not called
   * again and the promise rejects with that exception once the job has run.
   */
  onProgress?: (fraction: number) => void;
  /**
   * Stops the job: a call still queued rejects at once, the running one at its next
   * block or batch of lines, and an already aborted signal rejects the call without
   * running it. The rejection is an Error with name `AbortError`, code `ABORT_ERR` and
   * the signal's reason as `cause`. A stopped job leaves the record as after a job
   * without extent but with no image: getBounds gives the empty box (9999 / -9999),
   * 0 lines and 0 seconds, and save returns 1001.
   */
  signal?: AbortSignalLike;
}

/** What readFileAsync uses of an AbortSignal (Node's and the DOM's fit), without needing their typings. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/**
 * readFile on the libuv thread pool: resolves to the same summary text, or rejects
 * with the Error readFile would throw. Asynchronous calls run one at a time in call
 * order; a synchronous call made while one runs throws an Error with code `EBUSY`.
 */
export function readFileAsync(
  path: string | Uint8Array, scale: number, drawMode?: number | boolean, options?: ReadFileOptions): Promise<string>;

/**
 * save on the libuv thread pool, queued behind the asynchronous calls before it, for
 * the image of the job read last before it: resolves to save's code (0, 1001, an
 * encoder's code), or rejects with a `SaveError` when a system call failed it.
 */
export function saveAsync(path: string | Uint8Array): Promise<number>;

/** Options of render: readFile's, readFileAsync's onProgress and signal, and its own. */
export interface RenderOptions extends ReadFileOptions {
  /** Pixels per job unit, a positive number; 10. The density floor and the limits below apply as in readFile. */
  scale?: number;
  /** Black anti-aliased lines instead of gray levels; false. */
  draw?: boolean;
  /**
   * A thumbnail's box in pixels, each side an integer of at least 2: the job is drawn at
   * the largest scale up to `scale` whose PNG is at most width x height.
   */
  fit?: { width: number; height: number };
}

/** What render resolves with. */
export interface RenderResult {
  /** The summary, parsed. */
  summary: Summary;
  /** The summary as readFile gives it, for logs and pipes. */
  summaryText: string;
  /**
   * The PNG, the same bytes save would write: a Node Buffer, typed as the Uint8Array it
   * is so that these typings need no Node typings.
   */
  png: Uint8Array;
  /** The PNG's size in pixels. */
  width: number;
  height: number;
  /** The job's warnings, as getWarnings gives them after the same job. */
  warnings: JobWarning[];
}

/**
 * Reads the job at `path` and encodes its PNG in memory, as in a fresh process: no
 * header parameter, modal state or option of an earlier job carries over, and the job
 * record of the other functions is left as it was. Safe from anywhere at once: any
 * number of renders (and the other asynchronous calls) from the main thread and from
 * workers queue and each resolves with its own file's image. Rejects like readFileAsync
 * (an Error with `code`, `syscall` and `path` for a file it cannot open, `AbortError`,
 * `ENOMEM`, a TypeError for bad options); never prints. A Buffer path is the name's bytes.
 */
export function render(path: string | Uint8Array, options?: RenderOptions): Promise<RenderResult>;
