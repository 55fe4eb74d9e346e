"""Request loop of the PySCF helper.

Protocol: one JSON object per line on stdin; answers one JSON object per line
on the private copy of stdout taken at start. Events ({"event": ...}) may
precede an answer; an answer carries "ok". Everything else the process or its
libraries print goes to the current progress.log (or stderr between
requests), so stray output can never break the protocol.
"""
import json
import os
import sys
import traceback

from .calc import HelperError, ProgressLog, calculate, post


def main():
    proto = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def emit(obj):
        proto.write(json.dumps(obj) + "\n")
        proto.flush()

    molecule = None
    for raw in sys.stdin:
        raw = raw.strip()
        if not raw:
            continue
        try:
            req = json.loads(raw)
        except ValueError as exc:
            emit({"ok": False, "error": "Permintaan helper PySCF tidak valid: %s" % exc})
            continue
        op = req.get("op")
        if op == "shutdown":
            emit({"ok": True})
            break
        if op == "hello":
            import pyscf
            emit({"ok": True, "pyscf": pyscf.__version__})
            continue
        log = ProgressLog(req["progress_log"])
        saved = os.dup(1), os.dup(2)
        os.dup2(log.handle.fileno(), 1)
        os.dup2(log.handle.fileno(), 2)
        sys.stdout = sys.stderr = log.handle
        cwd = os.getcwd()
        try:
            if req.get("cwd"):
                os.chdir(req["cwd"])
            if op == "calculate":
                molecule = None
                result, molecule = calculate(req, log, emit)
            elif op == "post":
                if molecule is None:
                    raise HelperError("Belum ada hasil SCF untuk langkah lanjutan.")
                result = post(req, molecule, log)
                molecule = None
            else:
                raise HelperError("Perintah helper PySCF tidak dikenal: %s" % op)
            emit({"ok": True, "result": result})
        except HelperError as exc:
            emit({"ok": False, "error": str(exc)})
        except Exception as exc:
            log.handle.write(traceback.format_exc())
            emit({"ok": False, "error": "%s: %s" % (type(exc).__name__, exc),
                  "traceback": traceback.format_exc()})
        finally:
            os.chdir(cwd)
            sys.stdout = sys.stderr = sys.__stderr__
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
            log.close()


if __name__ == "__main__":
    main()
