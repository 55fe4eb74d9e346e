"""The PySCF helper against PySCF called directly with the same settings."""
import json
import os
import re
import subprocess
import sys

import numpy
import pytest
from pyscf import gto, mp, scf
from pyscf.hessian import thermo

HELPER_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "app", "engines", "pyscf")
sys.path.insert(0, os.path.abspath(HELPER_DIR))

from bxpyscf import calc  # noqa: E402

WATER = [["O", [0.0, 0.0, 0.1173]], ["H", [0.0, 0.7572, -0.4692]], ["H", [0.0, -0.7572, -0.4692]]]
OH = [["O", [0.0, 0.0, 0.0]], ["H", [0.0, 0.0, 0.97]]]


def atom_text(atoms):
    return "; ".join("%s %r %r %r" % (s, *xyz) for s, xyz in atoms)


def request(atoms=WATER, **kw):
    req = {"atoms": atoms, "method": "HF", "basis": "STO-3G", "charge": 0, "spin": 0, "scf_kind": "RHF",
           "xc": None, "grid_level": 1, "conv_tol": 1e-10, "max_cycle": 60, "threads": 1}
    req.update(kw)
    return req


@pytest.fixture
def log(tmp_path):
    handle = calc.ProgressLog(str(tmp_path / "progress.log"))
    yield handle
    handle.close()


def log_text(log):
    log.handle.flush()
    with open(log.path, encoding="utf-8") as f:
        return f.read()


def run(req, log):
    events = []
    out, molecule = calc.calculate(req, log, events.append)
    return out, molecule, events


def test_water_single_point_matches_direct_pyscf(log):
    out, _, events = run(request(), log)
    mol = gto.M(atom=atom_text(WATER), basis="STO-3G", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-10
    direct = mf.kernel()
    assert abs(out["e_final"] - direct) < 1e-8
    assert out["e_initial"] == out["e_final"]
    assert out["orbital_kind"] == "R"
    assert numpy.allclose(out["mo_energy"][0], mf.mo_energy, atol=1e-6)
    assert out["history"] == [] and events == []
    assert "gradient" not in out and "hessian" not in out
    text = log_text(log)
    assert re.search(r"^\[[0-9-]+ [0-9:]+\] Mulai SCF awal HF/STO-3G$", text, re.M)
    assert re.search(r"^\[[0-9-]+ [0-9:]+\] SCF cycle 0: E = -7[0-9.]+$", text, re.M)
    assert "converged SCF energy" in text


@pytest.mark.parametrize("kind,expect_kind,channels", [("UHF", "U", 2), ("ROHF", "R", 1)])
def test_doublet_references(log, kind, expect_kind, channels):
    out, _, _ = run(request(OH, spin=1, scf_kind=kind), log)
    assert out["orbital_kind"] == expect_kind
    assert len(out["mo_energy"]) == channels
    mol = gto.M(atom=atom_text(OH), basis="STO-3G", spin=1, verbose=0)
    mf = (scf.UHF if kind == "UHF" else scf.ROHF)(mol)
    mf.conv_tol = 1e-10
    assert abs(out["e_final"] - mf.kernel()) < 1e-8
    if kind == "ROHF":
        assert 1.0 in out["mo_occ"][0]


def test_newton_fallback_is_logged_and_converges(log):
    out, _, _ = run(request(max_cycle=2), log)
    assert out["converged"] is True
    assert "SCF biasa belum konvergen; mencoba second-order/Newton SCF." in log_text(log)


def test_no_convergence_even_after_newton(log):
    with pytest.raises(calc.HelperError, match=r"^SCF tidak konvergen, termasuk setelah fallback Newton\.$"):
        run(request(max_cycle=1), log)


def test_mp2_energy_on_both_ends_and_hf_reference_kept(log):
    out, molecule, _ = run(request(mp2=True, gradient=True), log)
    mol = gto.M(atom=atom_text(WATER), basis="STO-3G", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-10
    e_hf = mf.kernel()
    e_mp2 = mp.MP2(mf).run().e_tot
    assert abs(out["e_initial"] - e_mp2) < 1e-8 and out["e_final"] == out["e_initial"]
    assert abs(out["scf_energy"] - e_hf) < 1e-8
    assert len(out["gradient"]) == 3
    assert "Mulai korelasi MP2 single-point." in log_text(log)


def test_optimisation_logs_one_line_per_history_row(log):
    out, _, events = run(request(optimize={"optimizer": "geomeTRIC melalui PySCF", "maxsteps": 30}, gradient=True), log)
    text = log_text(log)
    steps = re.findall(r"\] Geometry step (\d+): E = (\S+)$", text, re.M)
    assert len(steps) == len(out["history"]) > 1
    assert [int(n) for n, _ in steps] == list(range(1, len(steps) + 1))
    assert [float(e) for _, e in steps] == out["history"]
    assert events == [{"event": "phase", "phase": "opt"}, {"event": "phase", "phase": "scf"}]
    assert out["e_final"] < out["e_initial"]
    assert max(abs(g) for row in out["gradient"] for g in row) < 1e-3
    assert "Optimasi selesai; menjalankan single-point final pada geometri akhir." in text


def test_pyberny_optimiser(log):
    out, _, _ = run(request(optimize={"optimizer": "PyBerny melalui PySCF", "maxsteps": 30}), log)
    assert len(out["history"]) > 1 and out["e_final"] < out["e_initial"]


def test_unknown_optimiser(log):
    with pytest.raises(calc.HelperError, match=r"^Optimizer tidak dikenal: Foo$"):
        run(request(optimize={"optimizer": "Foo", "maxsteps": 3}), log)


def test_required_hessian_failure_has_the_message(log):
    # PySCF has no analytical ROHF Hessian.
    with pytest.raises(calc.HelperError, match=r"^Hessian tidak tersedia untuk metode/referensi PySCF ini: "):
        run(request(OH, spin=1, scf_kind="ROHF", hessian=True, hessian_required=True), log)
    out, _, _ = run(request(OH, spin=1, scf_kind="ROHF", hessian=True), log)
    assert out["hessian"] is None and out["hessian_error"].startswith("Hessian tidak tersedia")


def test_thermochemistry_matches_pyscf(log):
    out, molecule, _ = run(request(hessian=True), log)
    rows = calc.post({"addon": "Thermodynamics", "temperature_k": 300.0, "pressure_pa": 100000.0},
                     molecule, log)["thermochemistry"]
    mf = molecule.mf
    freq = thermo.harmonic_analysis(mf.mol, numpy.asarray(out["hessian"]), imaginary_freq=False)["freq_au"]
    freq = freq[freq > 1e-12]
    direct = thermo.thermo(mf, freq, 300.0, 100000.0)
    by_name = {r["Property"]: r for r in rows}
    assert list(by_name) == list(direct)
    assert abs(by_name["G_tot"]["Value"] - direct["G_tot"][0]) < 1e-10
    assert by_name["G_tot"]["Unit"] == "Eh"
    assert by_name["temperature"]["Value"] == 300.0
    assert "Add-On Thermodynamics: T=300.0 K, P=100000.0 Pa." in log_text(log)
    json.dumps(rows)  # plain values only


def test_uvvis_on_hf_uses_tdhf(log, tmp_path):
    _, molecule, _ = run(request(), log)
    log.close()  # each request has its own log stream, as in the helper loop
    second = calc.ProgressLog(str(tmp_path / "second.log"))
    uv = calc.post({"addon": "UV-Vis", "uvvis_nroots": 3}, molecule, second)["uvvis"]
    second.close()
    log.handle = open(log.path, "a", encoding="utf-8")
    molecule.mf.stdout = log.handle
    assert uv["method"] == "TDHF"
    td = molecule.mf.TDHF()
    td.nstates = 3
    td.kernel()
    assert numpy.allclose(uv["energies"], td.e, atol=1e-8)
    assert len(uv["strengths"]) == 3


@pytest.mark.parametrize("kind,xc", [("RHF", None), ("RKS", "B3LYP")])
def test_nmr_one_tensor_per_atom(log, kind, xc):
    _, molecule, _ = run(request(scf_kind=kind, xc=xc), log)
    out = calc.post({"addon": "NMR"}, molecule, log)
    assert "addon_error" not in out
    tensors = numpy.asarray(out["nmr"])
    assert tensors.shape == (3, 3, 3)
    assert 300 < numpy.trace(tensors[0]) / 3 < 400  # oxygen shielding in ppm


def test_cube_files_and_statistics(log, tmp_path):
    _, molecule, _ = run(request(OH, spin=1, scf_kind="UHF"), log)
    out = calc.post({"cube": {"dir": str(tmp_path), "base": "OH", "grid": 12}}, molecule, log)
    assert sorted(out["cube_files"]) == ["Electron density cube", "HOMO cube", "LUMO cube", "MEP cube"]
    for path in out["cube_files"].values():
        assert os.path.getsize(path) > 0
    stats = out["mep_stats"]
    mf = molecule.mf
    occupied = [(e, ch, i) for ch, k in (("alpha", 0), ("beta", 1))
                for i, (e, o) in enumerate(zip(mf.mo_energy[k], mf.mo_occ[k])) if o > 1e-10]
    empty = [(e, ch, i) for ch, k in (("alpha", 0), ("beta", 1))
             for i, (e, o) in enumerate(zip(mf.mo_energy[k], mf.mo_occ[k])) if o <= 1e-10]
    homo, lumo = max(occupied, key=lambda t: t[0]), min(empty, key=lambda t: t[0])
    assert (stats["homo_channel"], stats["homo_mo"]) == (homo[1], homo[2] + 1)
    assert (stats["lumo_channel"], stats["lumo_mo"]) == (lumo[1], lumo[2] + 1)
    assert stats["density_max"] > stats["density_min"] >= 0
    assert "Membuat cube grid 12x12x12: density/MEP/HOMO/LUMO." in log_text(log)


def test_helper_process_keeps_protocol_clean(tmp_path):
    logfile = tmp_path / "progress.log"
    lines = [json.dumps({"op": "hello"}),
             json.dumps(dict(request(), op="calculate", progress_log=str(logfile), cwd=str(tmp_path))),
             json.dumps({"op": "bogus", "progress_log": str(logfile)}),
             "not json"]
    env = dict(os.environ, PYTHONPATH=os.path.abspath(HELPER_DIR))
    proc = subprocess.run([sys.executable, "-m", "bxpyscf"], input="\n".join(lines) + "\n", text=True,
                          capture_output=True, env=env, timeout=120)
    answers = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [a["ok"] for a in answers] == [True, True, False, False]
    assert answers[2]["error"] == "Perintah helper PySCF tidak dikenal: bogus"
    assert proc.returncode == 0


def test_ase_optimiser(log):
    out, _, _ = run(request(optimize={"optimizer": "ASE-BFGS melalui PySCF (opsional)", "maxsteps": 30}), log)
    assert out["e_final"] < out["e_initial"]


def test_gpu_request_without_gpu4pyscf_falls_back_to_cpu(log):
    out, _, _ = run(request(use_gpu=True, gpu_threads=2), log)
    mol = gto.M(atom=atom_text(WATER), basis="STO-3G", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-10
    assert abs(out["e_final"] - mf.kernel()) < 1e-8
    assert re.search(r"\] Aktivasi GPU4PySCF gagal \(.+\); fallback ke CPU\.$", log_text(log), re.M)


def test_density_fitting_matches_direct_density_fitted_scf(log):
    out, _, _ = run(request(density_fitting=True), log)
    mol = gto.M(atom=atom_text(WATER), basis="STO-3G", verbose=0)
    mf = scf.RHF(mol).density_fit()
    mf.conv_tol = 1e-10
    direct = mf.kernel()
    assert abs(out["e_final"] - direct) < 1e-8
    plain = scf.RHF(mol)
    plain.conv_tol = 1e-10
    assert abs(out["e_final"] - plain.kernel()) > 1e-7  # really fitted


def test_ensure_python_package(tmp_path):
    assert calc.ensure_python_package("geometric").__name__ == "geometric"
    missing = str(tmp_path / "no-such-package")
    with pytest.raises(calc.HelperError) as info:
        calc.ensure_python_package("bx_no_such_module", missing)
    assert str(info.value).startswith(
        "Dependensi Python 'bx_no_such_module' belum tersedia dan instalasi otomatis gagal. Perintah yang dicoba: "
        "%s -m pip install --disable-pip-version-check --prefer-binary %s. Detail: " % (sys.executable, missing))


def test_thermochemistry_without_real_modes_fails_the_addon_only(log):
    _, molecule, _ = run(request(hessian=True), log)
    molecule.hessian = numpy.zeros_like(molecule.hessian)  # every mode zero
    out = calc.post({"addon": "Thermodynamics"}, molecule, log)
    assert out["addon_error"] == "Tidak ada frekuensi vibrasi positif yang dapat dipakai untuk thermochemistry."
    assert "thermochemistry" not in out


def test_cube_without_lumo_is_logged_and_left_out(log, tmp_path):
    _, molecule, _ = run(request([["He", [0.0, 0.0, 0.0]]]), log)
    out = calc.post({"cube": {"dir": str(tmp_path), "base": "He", "grid": 8}}, molecule, log)
    assert sorted(out["cube_files"]) == ["Electron density cube", "HOMO cube", "MEP cube"]
    assert "lumo_mo" not in out["mep_stats"]
    assert re.search(r"\] LUMO cube gagal: .+$", log_text(log), re.M)
    assert not os.path.exists(tmp_path / "He_lumo.cube")
