#!/usr/bin/python3
"""Checks the sm_89 device image against the kernel and variable lists.

Reads gpu_kernels.def and gpu_vars.def, then the per-module cubins and PTX
and the device-linked image built next to this script's build directory:
every kernel is a global function of its module and of the image, with the
register cap of the list applied (.maxnreg in the PTX) and kept (registers
used in the image); every device variable is in gpu_queue and in the image
with its size; the device functions gpu_die, cuPrintf and f7 are in their
modules.
"""
import argparse
import re
import subprocess
import sys


def read_def(path, macro):
    rows = []
    for line in open(path):
        line = line.split("//")[0].strip()
        if line.startswith(macro + "("):
            rows.append([f.strip() for f in line[len(macro) + 1:line.rindex(")")].split(",")])
    return rows


def readelf_lines(readelf, what, cubin):
    return subprocess.run([readelf, what, cubin], check=True, capture_output=True, text=True).stdout.splitlines()


def symbols(readelf, cubin):
    """Global symbols: name -> (size, type text)."""
    syms = {}
    for line in readelf_lines(readelf, "-sW", cubin):
        m = re.match(r"\s*\d+:\s+[0-9a-f]+\s+(0x[0-9a-f]+|\d+)\s+(.*?)\s+(GLOBAL|WEAK)\s+.*\s(\S+)$", line)
        if m and "UND" not in line.split()[-2:]:
            syms[m.group(4)] = (int(m.group(1), 0), m.group(2))
    return syms


def text_registers(readelf, cubin):
    """Registers a function uses: bits 24-31 of its .text section's info field."""
    regs = {}
    for line in readelf_lines(readelf, "-SW", cubin):
        m = re.search(r"\]\s+\.text\.(\S+)\s+PROGBITS\s.*\s(\d+)\s+(\d+)\s*$", line)
        if m:
            regs[m.group(1)] = int(m.group(2)) >> 24
    return regs


def ptx_maxnreg(ptx):
    caps = {}
    text = open(ptx).read()
    for m in re.finditer(r"\.entry\s+(\S+)\((.*?)\)\s*((?:\.\w+[^\n{]*\n\s*)*)\{", text, re.S):
        n = re.search(r"\.maxnreg\s+(\d+)", m.group(3))
        caps[m.group(1)] = int(n.group(1)) if n else None
    return caps


def mangled(syms, name):
    """The symbol of a function named `name` at namespace scope (C++ names are mangled)."""
    prefix = "_Z%d%s" % (len(name), name)
    hits = [s for s in syms if s == name or s.startswith(prefix)]
    return hits[0] if hits else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    kernels = read_def(a.source + "/gpu_kernels.def", "GPU_KERNEL")
    variables = read_def(a.source + "/gpu_vars.def", "GPU_VAR")
    errors = []
    if len(kernels) != 8:
        errors.append("%d kernels listed, not 8" % len(kernels))
    if len(variables) != 116:
        errors.append("%d device variables listed, not 116" % len(variables))

    image = a.build + "/kovex_image.cubin"
    image_syms = symbols(a.readelf, image)
    image_regs = text_registers(a.readelf, image)
    modules = {m: symbols(a.readelf, "%s/%s.cubin" % (a.build, m)) for m in ("gpu_queue", "gpu_if", "flush_dma")}
    caps = {m: ptx_maxnreg("%s/%s.ptx" % (a.build, m)) for m in modules}

    print("%-14s %-10s %5s %5s %5s" % ("kernel", "module", "cap", "ptx", "used"))
    for name, module, blocks, threads, smem, regs, persistent in kernels:
        cap = int(regs)
        sym = mangled(modules[module], name)
        if not sym or "FUNC" not in modules[module][sym][1]:
            errors.append("kernel %s is not a function of module %s" % (name, module))
            continue
        if sym not in image_syms or "FUNC" not in image_syms[sym][1]:
            errors.append("kernel %s is not in the linked image" % name)
        ptx_cap = caps[module].get(sym)
        used = image_regs.get(sym)
        if ptx_cap != cap:
            errors.append("kernel %s: .maxnreg %s, the list says %d" % (name, ptx_cap, cap))
        if used is None or used > cap:
            errors.append("kernel %s uses %s registers, cap %d" % (name, used, cap))
        print("%-14s %-10s %5d %5s %5s" % (name, module, cap, ptx_cap, used))

    for name, module in (("gpu_die", "gpu_queue"), ("cuPrintf", "gpu_queue"), ("f7", "flush_dma")):
        if not mangled(modules[module], name):
            errors.append("device function %s is not in module %s" % (name, module))

    total = 0
    for row in variables:
        name, size = row[2], int(row[4])
        total += size
        for where, syms in (("gpu_queue", modules["gpu_queue"]), ("the image", image_syms)):
            if name not in syms:
                errors.append("variable %s is not in %s" % (name, where))
            elif syms[name][0] != size:
                errors.append("variable %s has %d bytes in %s, the list says %d" % (name, syms[name][0], where, size))
    print("%d device variables, %d bytes" % (len(variables), total))

    for e in errors:
        print("error: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
