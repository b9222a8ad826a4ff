puts $auto_path
