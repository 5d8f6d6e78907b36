# The installation doctor's facts that neither reg.exe nor Java reads: this process's session and
# whether it runs elevated, the plug-in's named objects held in this session or by a service
# (Global\), and each drive's type. plugins.doctor.Doctor runs it from its own folder with
# powershell.exe -NoProfile -NonInteractive -File and reads one "name=value" line per fact.
#
# Opening an existing object holds it only for that moment and creates nothing; a refusal (access
# denied) also means that it exists. In Constrained Language mode these .NET calls are refused, and
# a run that found nothing would look like one in which nothing is held: it stops before
# "done=1", which the doctor takes for "not known".
$ErrorActionPreference = 'SilentlyContinue'
'language=' + $ExecutionContext.SessionState.LanguageMode
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { exit 1 }
'session=' + [Diagnostics.Process]::GetCurrentProcess().SessionId
$p = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
'admin=' + $p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
foreach ($n in 'Quarndex_Plugin_Wait_For_AEN_Semaphore', 'Quarndex_Plugin_Processed_AEN_Semaphore',
        'Quarndex_Plugin_AEN_MUTEX') {
    foreach ($scope in '', 'Global\') {
        try {
            if ($n -like '*MUTEX') { [Threading.Mutex]::OpenExisting($scope + $n).Close() }
            else { [Threading.Semaphore]::OpenExisting($scope + $n).Close() }
            'object=' + $scope + $n
        } catch {
            $x = $_.Exception
            if ($x.InnerException) { $x = $x.InnerException }
            if ($x -is [UnauthorizedAccessException]) { 'object=' + $scope + $n }
        }
    }
}
foreach ($d in [IO.DriveInfo]::GetDrives()) { 'drive=' + $d.Name + '|' + $d.DriveType }
'done=1'
