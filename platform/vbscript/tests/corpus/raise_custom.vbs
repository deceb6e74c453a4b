Sub Fail
  Err.Raise vbObjectError + 513, "Routing", "No route to the number"
End Sub
Fail
