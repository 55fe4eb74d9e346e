"""The PySCF work of one molecule, answered as plain numbers.

Sections: log and output stream; SCF object and SCF with fallback;
optimisers; the `calculate` request (SCF .. Hessian); the `post` request
(cube files and the PySCF add-ons).

The C++ runner validates, builds tables and the result record; this module
only does what needs PySCF objects. Log lines go to the job's progress.log
through the same stream PySCF writes its own output to, so they interleave
in order.
"""
import os
import time

import numpy


class HelperError(Exception):
    """A failure whose text is the user-facing message."""


# -- log and output stream ---------------------------------------------------

def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S")


class ProgressLog:
    """progress.log opened for appending; also PySCF's output stream."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.handle = open(path, "a", encoding="utf-8", buffering=1)

    def line(self, message):
        self.handle.write("[%s] %s\n" % (now_text(), message))
        self.handle.flush()

    def close(self):
        try:
            self.handle.flush()
        finally:
            self.handle.close()


def fmt_float(value):
    return repr(float(value))


# -- SCF object --------------------------------------------------------------

def make_pyscf_molecule(atoms, basis, charge, spin, max_memory_mb, log_handle):
    from pyscf import gto
    mol = gto.Mole()
    mol.atom = [(sym, tuple(xyz)) for sym, xyz in atoms]
    mol.unit = "Angstrom"
    mol.basis = basis
    mol.charge = int(charge)
    mol.spin = int(spin)
    mol.max_memory = max_memory_mb
    mol.verbose = 4 if log_handle is not None else 0
    if log_handle is not None:
        mol.stdout = log_handle
    return mol.build(dump_input=log_handle is not None, parse_arg=False)


def cycle_callback(log):
    def callback(envs):
        energy = envs.get("e_tot")
        if log is None or energy is None:
            return
        cycle = envs.get("cycle")
        log.line("SCF cycle %s: E = %s" % ("?" if cycle is None else cycle, fmt_float(energy)))
    return callback


def make_pyscf_method(mol, settings, log):
    from pyscf import dft, scf
    kind = settings["scf_kind"]
    if kind == "RHF":
        mf = scf.RHF(mol)
    elif kind == "UHF":
        mf = scf.UHF(mol)
    elif kind == "ROHF":
        mf = scf.ROHF(mol)
    elif kind in ("RKS", "UKS"):
        mf = dft.RKS(mol) if kind == "RKS" else dft.UKS(mol)
        mf.xc = settings["xc"]
        mf.grids.level = int(settings.get("grid_level", 3))
    else:
        raise HelperError("Family metode tidak dikenal: %s" % kind)
    if settings.get("density_fitting"):
        try:
            mf = mf.density_fit()
        except Exception:
            pass
    if settings.get("use_gpu"):
        to_gpu = getattr(mf, "to_gpu", None)
        if to_gpu is None:
            log.line("GPU diminta tetapi metode ini tidak menyediakan to_gpu(); memakai CPU PySCF.")
        else:
            try:
                mf = to_gpu()
                log.line("GPU4PySCF aktif; GPU Threads=%s" % settings.get("gpu_threads", 1))
            except Exception as exc:
                log.line("Aktivasi GPU4PySCF gagal (%s); fallback ke CPU." % exc)
    mf.conv_tol = float(settings["conv_tol"])
    mf.max_cycle = int(settings["max_cycle"])
    mf.verbose = 4
    mf.stdout = log.handle
    if settings.get("chkfile"):
        mf.chkfile = settings["chkfile"]
    mf.callback = cycle_callback(log)
    return mf


def run_scf_with_fallback(mf, settings, log):
    energy = mf.kernel()
    if mf.converged:
        return mf, float(energy)
    log.line("SCF biasa belum konvergen; mencoba second-order/Newton SCF.")
    newton = mf.newton()
    newton.conv_tol = float(settings["conv_tol"])
    newton.max_cycle = int(settings["max_cycle"])
    newton.callback = cycle_callback(log)
    newton.stdout = log.handle
    newton.verbose = 4
    energy = newton.kernel()
    if newton.converged:
        return newton, float(energy)
    raise HelperError("SCF tidak konvergen, termasuk setelah fallback Newton.")


# -- optimisers --------------------------------------------------------------

def ensure_python_package(import_name, pip_name=None):
    """Import, or install into this environment and import again."""
    import importlib
    import subprocess
    import sys
    try:
        return importlib.import_module(import_name)
    except ModuleNotFoundError:
        pass
    package = pip_name or import_name.split(".")[0]
    command = [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--prefer-binary", package]
    print("[AUTO-INSTALL] Dependensi '%s' belum tersedia. Menjalankan: %s" % (import_name, " ".join(command)),
          flush=True)
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        error = (proc.stderr or proc.stdout or "returncode=%d" % proc.returncode).strip()
        raise HelperError("Dependensi Python '%s' belum tersedia dan instalasi otomatis gagal. Perintah yang "
                          "dicoba: %s. Detail: %s" % (import_name, " ".join(command), error))
    importlib.invalidate_caches()
    try:
        return importlib.import_module(import_name)
    except Exception as exc:
        raise HelperError("Paket '%s' selesai dicoba instal, tetapi modul '%s' masih tidak dapat diimpor: %s"
                          % (package, import_name, exc))


def optimize_pyscf(mf, optimizer_name, maxsteps, log, history):
    def callback(envs):
        step = len(history) + 1
        energy = None
        scanner = envs.get("g_scanner")
        if scanner is not None and getattr(scanner, "e_tot", None) is not None:
            energy = scanner.e_tot
        elif envs.get("energy") is not None:
            energy = envs.get("energy")
        elif envs.get("e_tot") is not None:
            energy = envs.get("e_tot")
        energy = None if energy is None else float(energy)
        history.append(energy)
        log.line("Geometry step %d: E = %s" % (step, "None" if energy is None else fmt_float(energy)))

    if optimizer_name.startswith("geomeTRIC"):
        ensure_python_package("geometric")
        from pyscf.geomopt import geometric_solver
        return geometric_solver.optimize(mf, maxsteps=maxsteps, callback=callback)
    if optimizer_name.startswith("PyBerny"):
        ensure_python_package("berny", "pyberny")
        from pyscf.geomopt import berny_solver
        return berny_solver.optimize(mf, maxsteps=maxsteps, callback=callback)
    if optimizer_name.startswith("ASE"):
        ensure_python_package("ase")
        opt = mf.nuc_grad_method().optimizer(solver="ase")
        if hasattr(opt, "max_steps"):
            opt.max_steps = maxsteps
        if hasattr(opt, "callback"):
            opt.callback = callback
        result = opt.kernel()
        return result if hasattr(result, "atom_coords") else opt.method.mol
    raise HelperError("Optimizer tidak dikenal: %s" % optimizer_name)


# -- the calculate request -----------------------------------------------------

def _array(value):
    return numpy.asarray(value, dtype=float).tolist()


def orbital_arrays(mf):
    energies = numpy.asarray(mf.mo_energy, dtype=float)
    occ = numpy.asarray(mf.mo_occ, dtype=float)
    if energies.ndim == 2:
        return "U", _array(energies), _array(occ)
    return "R", [_array(energies)], [_array(occ)]


class Molecule:
    """What the post request needs from the last calculate request."""

    def __init__(self, mf, mol, hessian, settings):
        self.mf = mf
        self.mol = mol
        self.hessian = hessian
        self.settings = settings


def calculate(req, log, emit):
    """SCF, MP2, optimisation, final SCF, orbitals, charges, dipole, gradient, Hessian."""
    from pyscf import lib
    settings = req
    lib.num_threads(int(req.get("threads", 1)))
    mol = make_pyscf_molecule(req["atoms"], req["basis"], req["charge"], req["spin"],
                              req.get("max_memory_mb", 4000), log.handle)
    mf = make_pyscf_method(mol, settings, log)
    log.line("Mulai SCF awal %s/%s" % (req["method"], req["basis"]))
    mf, e_scf = run_scf_with_fallback(mf, settings, log)
    out = {"scf_energy": e_scf}
    history = []
    if req.get("mp2"):
        from pyscf import mp
        log.line("Mulai korelasi MP2 single-point.")
        mymp = mp.MP2(mf)
        mymp.max_cycle = int(settings["max_cycle"])
        mymp.conv_tol = float(settings["conv_tol"])
        mymp.kernel()
        e_initial = e_final = float(mymp.e_tot)
    else:
        e_initial = e_final = e_scf
        opt = req.get("optimize")
        if opt:
            log.line("Mulai optimasi geometri dengan %s" % opt["optimizer"])
            emit({"event": "phase", "phase": "opt"})
            new_mol = optimize_pyscf(mf, opt["optimizer"], int(opt["maxsteps"]), log, history)
            emit({"event": "phase", "phase": "scf"})
            log.line("Optimasi selesai; menjalankan single-point final pada geometri akhir.")
            new_mol.stdout = log.handle
            new_mol.verbose = 4
            mf = make_pyscf_method(new_mol, settings, log)
            mf, e_final = run_scf_with_fallback(mf, settings, log)
            mol = mf.mol
    out.update(e_initial=e_initial, e_final=e_final, history=history)
    out["converged"] = bool(getattr(mf, "converged", True))
    out["nelectron"] = int(getattr(mol, "nelectron", 0) or 0)
    out["nao"] = int(mol.nao_nr()) if getattr(mol, "basis", None) else None
    out["scf_class"] = type(mf).__name__
    out["orbital_kind"], out["mo_energy"], out["mo_occ"] = orbital_arrays(mf)
    try:
        _, charges = mf.mulliken_pop(verbose=0)
        out["mulliken"] = _array(charges)
    except Exception as exc:
        out["mulliken"] = None
        out["mulliken_error"] = str(exc)
    try:
        out["dipole"] = _array(mf.dip_moment(unit="Debye", verbose=0))
    except Exception as exc:
        out["dipole"] = None
        out["dipole_error"] = str(exc)
    if req.get("gradient"):
        log.line("Menghitung gradien final.")
        try:
            out["gradient"] = _array(mf.nuc_grad_method().kernel())
        except Exception as exc:
            out["gradient"] = None
            log.line("Gradien final tidak tersedia: %s" % exc)
    hessian = None
    if req.get("hessian"):
        log.line("Menghitung Hessian/frekuensi harmonik PySCF.")
        try:
            hessian = numpy.asarray(mf.Hessian().kernel(), dtype=float)
            out["hessian"] = hessian.tolist()
        except Exception as exc:
            if req.get("hessian_required"):
                raise HelperError("Hessian tidak tersedia untuk metode/referensi PySCF ini: %s" % exc)
            out["hessian"] = None
            out["hessian_error"] = "Hessian tidak tersedia untuk metode/referensi PySCF ini: %s" % exc
    out["coords"] = _array(mol.atom_coords(unit="Angstrom"))
    out["symbols"] = [mol.atom_pure_symbol(i) for i in range(mol.natm)]
    out["masses"] = _array(mol.atom_mass_list(isotope_avg=True))
    return out, Molecule(mf, mol, hessian, settings)


# -- the post request: cubes and PySCF add-ons -----------------------------------

def _frontier_for_cubes(mf):
    energies = mf.mo_energy
    occs = mf.mo_occ
    if numpy.asarray(energies).ndim == 2:
        channels = [("alpha", 0), ("beta", 1)]
        coeffs = mf.mo_coeff
    else:
        channels = [("R", None)]
        coeffs = None
    homo = lumo = None
    for label, idx in channels:
        e = numpy.asarray(energies if idx is None else energies[idx], dtype=float)
        o = numpy.asarray(occs if idx is None else occs[idx], dtype=float)
        c = mf.mo_coeff if idx is None else coeffs[idx]
        for i in range(len(e)):
            if o[i] > 1e-10:
                if homo is None or e[i] > homo[0]:
                    homo = (e[i], label, i, c)
            elif lumo is None or e[i] < lumo[0]:
                lumo = (e[i], label, i, c)
    return homo, lumo


def generate_cube_files(mf, mol, mol_dir, base, n, log):
    from pyscf.tools import cubegen
    files, stats = {}, {}
    dm = mf.make_rdm1()
    dm = numpy.asarray(dm)
    if dm.ndim == 3:
        dm = dm[0] + dm[1]
    log.line("Membuat cube grid %dx%dx%d: density/MEP/HOMO/LUMO." % (n, n, n))
    path = os.path.join(mol_dir, "%s_density.cube" % base)
    try:
        grid = cubegen.density(mol, path, dm, nx=n, ny=n, nz=n)
        stats["density_min"] = float(numpy.nanmin(grid))
        stats["density_max"] = float(numpy.nanmax(grid))
        files["Electron density cube"] = path
    except Exception as exc:
        log.line("Density cube gagal: %s" % exc)
    path = os.path.join(mol_dir, "%s_mep.cube" % base)
    try:
        grid = numpy.asarray(cubegen.mep(mol, path, dm, nx=n, ny=n, nz=n))
        finite = grid[numpy.isfinite(grid)]
        stats["min"] = float(finite.min())
        stats["max"] = float(finite.max())
        stats["mean"] = float(finite.mean())
        files["MEP cube"] = path
    except Exception as exc:
        log.line("MEP cube gagal: %s" % exc)
    homo, lumo = _frontier_for_cubes(mf)
    for label, orb, key in (("HOMO", homo, "homo"), ("LUMO", lumo, "lumo")):
        path = os.path.join(mol_dir, "%s_%s.cube" % (base, key))
        try:
            if orb is None:
                raise HelperError("orbital %s tidak ada" % label)
            _, channel, index, coeff = orb
            cubegen.orbital(mol, path, coeff[:, index], nx=n, ny=n, nz=n)
            stats["%s_channel" % key] = channel
            stats["%s_mo" % key] = index + 1
            files["%s cube" % label] = path
        except Exception as exc:
            log.line("%s cube gagal: %s" % (label, exc))
    return files, stats


def _plain(value):
    if isinstance(value, numpy.ndarray):
        return value.tolist() if not numpy.iscomplexobj(value) else value.real.tolist()
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    try:
        return float(value)
    except Exception:
        return str(value)


def run_thermochemistry(molecule, temperature, pressure, log):
    from pyscf.hessian import thermo
    log.line("Add-On Thermodynamics: T=%s K, P=%s Pa." % (_num_text(temperature), _num_text(pressure)))
    mf, mol = molecule.mf, molecule.mol
    res = thermo.harmonic_analysis(mol, molecule.hessian, imaginary_freq=False)
    freq = numpy.asarray(res["freq_au"])
    freq = freq.real if numpy.iscomplexobj(freq) else freq
    freq = freq[numpy.isfinite(freq) & (freq > 1e-12)]
    if freq.size == 0:
        raise HelperError("Tidak ada frekuensi vibrasi positif yang dapat dipakai untuk thermochemistry.")
    out = thermo.thermo(mf, freq, temperature, pressure)
    rows = []
    for key, entry in out.items():
        if isinstance(entry, tuple) and len(entry) == 2:
            rows.append({"Property": key, "Value": _plain(entry[0]), "Unit": str(entry[1])})
        else:
            rows.append({"Property": key, "Value": _plain(entry), "Unit": ""})
    return rows


def _num_text(value):
    value = float(value)
    return repr(value)


def run_uvvis(mf, nroots, log):
    log.line("Add-On UV-Vis: menghitung %d excited states." % nroots)
    td = label = None
    for name in ("TDDFT", "TDHF", "TDA"):
        factory = getattr(mf, name, None)
        if factory is None:
            continue
        try:
            td = factory()
            label = name
            break
        except Exception:
            continue
    if td is None:
        raise HelperError("Objek mean-field ini tidak menyediakan TDDFT/TDHF/TDA.")
    td.nstates = int(nroots)
    td.kernel()
    energies = [float(numpy.real(e)) for e in numpy.atleast_1d(td.e)]
    try:
        strengths = [float(numpy.real(f)) for f in numpy.atleast_1d(td.oscillator_strength())]
    except Exception:
        strengths = None
    return {"method": label, "energies": energies, "strengths": strengths}


def _patch_nmr_response():
    """pyscf-properties 0.1 expects the CPHF solver to hand it all three field
    directions at once; current PySCF hands it any number of vectors."""
    from functools import reduce
    from pyscf import lib
    from pyscf.prop.nmr import rhf as rhf_nmr, uhf as uhf_nmr
    if getattr(rhf_nmr, "_bx_patched", False):
        return

    def gen_vind_r(mf, mo_coeff, mo_occ):
        vresp = mf.gen_response(singlet=True, hermi=2)
        orbo = mo_coeff[:, mo_occ > 0]
        nocc = orbo.shape[1]
        nmo = mo_coeff.shape[1]

        def vind(mo1):
            dm1 = [reduce(numpy.dot, (mo_coeff, x * 2, orbo.T.conj())) for x in mo1.reshape(-1, nmo, nocc)]
            dm1 = numpy.asarray([d1 - d1.conj().T for d1 in dm1])
            v1mo = lib.einsum("xpq,pi,qj->xij", vresp(dm1), mo_coeff.conj(), orbo)
            return v1mo.ravel()
        return vind

    def gen_vind_u(mf, mo_coeff, mo_occ):
        vresp = mf.gen_response(hermi=2)
        orboa = mo_coeff[0][:, mo_occ[0] > 0]
        orbob = mo_coeff[1][:, mo_occ[1] > 0]
        nocca, noccb = orboa.shape[1], orbob.shape[1]
        nmo = mo_coeff[0].shape[1]

        def vind(mo1):
            mo1 = mo1.reshape(-1, nmo * (nocca + noccb))
            mo1a = mo1[:, :nocca * nmo].reshape(-1, nmo, nocca)
            mo1b = mo1[:, nocca * nmo:].reshape(-1, nmo, noccb)
            dm1a = [reduce(numpy.dot, (mo_coeff[0], x, orboa.T.conj())) for x in mo1a]
            dm1b = [reduce(numpy.dot, (mo_coeff[1], x, orbob.T.conj())) for x in mo1b]
            dm1 = numpy.asarray(([d - d.conj().T for d in dm1a], [d - d.conj().T for d in dm1b]))
            v1ao = vresp(dm1)
            v1a = [reduce(numpy.dot, (mo_coeff[0].T.conj(), x, orboa)) for x in v1ao[0]]
            v1b = [reduce(numpy.dot, (mo_coeff[1].T.conj(), x, orbob)) for x in v1ao[1]]
            n = mo1.shape[0]
            return numpy.hstack((numpy.asarray(v1a).reshape(n, -1), numpy.asarray(v1b).reshape(n, -1))).ravel()
        return vind

    rhf_nmr.gen_vind = gen_vind_r
    uhf_nmr.gen_vind = gen_vind_u
    rhf_nmr._bx_patched = True


def run_nmr(mf, log):
    log.line("Add-On NMR: memuat pyscf properties extension.")
    try:
        ensure_python_package("pyscf.prop.nmr", "pyscf[properties]")
        from pyscf.prop import nmr
        _patch_nmr_response()
    except Exception as exc:
        raise HelperError("PySCF properties/NMR tidak tersedia: %s" % exc)
    cls = type(mf).__name__
    upper = cls.upper()
    if "UKS" in upper:
        order = ("UKS", "UHF")
    elif "RKS" in upper:
        order = ("RKS", "RHF")
    elif "UHF" in upper:
        order = ("UHF",)
    else:
        order = ("RHF",)
    driver = None
    for name in order:
        driver = getattr(nmr, name, None)
        if driver is not None:
            break
    if driver is None:
        raise HelperError("Driver NMR tidak ditemukan untuk %s." % cls)
    grids = getattr(mf, "grids", None)
    if grids is not None:
        # The GIAO exchange-correlation loop needs whole grid blocks; the
        # padding points carry zero weight.
        from pyscf.dft import numint
        grids.alignment = numint.BLKSIZE
        grids.build()
    obj = driver(mf)
    obj.verbose = 0
    tensors = numpy.asarray(obj.kernel(), dtype=float).reshape(-1, 3, 3)
    return tensors.tolist()


def post(req, molecule, log):
    # The calculate request's log handle is closed by now.
    molecule.mf.stdout = log.handle
    molecule.mol.stdout = log.handle
    out = {"cube_files": {}, "mep_stats": {}}
    cube = req.get("cube")
    if cube:
        out["cube_files"], out["mep_stats"] = generate_cube_files(
            molecule.mf, molecule.mol, cube["dir"], cube["base"], int(cube["grid"]), log)
    addon = req.get("addon")
    if addon:
        try:
            if addon == "Thermodynamics":
                if molecule.hessian is None:
                    raise HelperError(req.get("hessian_error") or "Hessian tidak tersedia.")
                out["thermochemistry"] = run_thermochemistry(
                    molecule, req.get("temperature_k", 298.15), req.get("pressure_pa", 101325.0), log)
            elif addon == "UV-Vis":
                out["uvvis"] = run_uvvis(molecule.mf, int(req.get("uvvis_nroots", 20)), log)
            elif addon == "NMR":
                out["nmr"] = run_nmr(molecule.mf, log)
            else:
                raise HelperError("Add-On tidak dikenal: %s" % addon)
        except Exception as exc:
            out["addon_error"] = str(exc) if isinstance(exc, HelperError) else (str(exc) or type(exc).__name__)
    return out
